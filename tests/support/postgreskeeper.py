#!/usr/bin/env python3
"""PostgreSQL servers for the Windows tests, which run under Wine and cannot run Debian's initdb
and pg_ctl themselves: the keeper runs on the Linux side, on 127.0.0.1, and makes, starts, stops
and drops real servers as the test programs ask it, each one in a folder of its own, as the
Linux tests' PostgresServer does (tests/support/postgresserver.cpp). ctest starts it before
those tests (a FIXTURES_SETUP test) and ends it after them (FIXTURES_CLEANUP).

usage: postgreskeeper.py start STATE_FILE   writes STATE_FILE once it takes requests, then
                                            returns; the keeper goes on in the background
       postgreskeeper.py stop STATE_FILE    ends it: every server stops, every folder goes

A request is one line of JSON, its answer one line back: {"token": ..., "do": "new"} makes and
starts a server and answers {"ok": true, "server": N, "port": P}; "start", "stop", "drop" (stop
and remove) name the "server"; "createdb" gives a "name"; "psql" runs "sql" in "database"
(ON_ERROR_STOP; "query": true for unaligned tuples only) and answers its "output". The token in
STATE_FILE keeps other programs of the machine from asking. The keeper ends on its own after
an hour, so that an interrupted test run leaves no server behind for long.
"""
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

BINARIES = "/usr/lib/postgresql/15/bin/"
USER = "mmp"
PASSWORD_USER = "mmp_password"
LIFETIME = 3600


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    """One cluster in a temporary folder, on 127.0.0.1 and a port of its own."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="mmp-postgres-")
        self.port = 0
        self.started = False
        self.running = False
        if os.geteuid() == 0:
            postgres = pwd.getpwnam("postgres")
            os.chown(self.folder, postgres.pw_uid, postgres.pw_gid)

    def run(self, program, arguments, stdin=None):
        # PostgreSQL refuses to run as root: as the postgres user then, as the Linux tests do.
        command = (["/usr/sbin/runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else [])
        result = subprocess.run(command + [BINARIES + program, *arguments], input=stdin,
                                capture_output=True, text=True, cwd=self.folder)
        return result.returncode, result.stdout + result.stderr

    def failure(self, what, output):
        log = os.path.join(self.folder, "server.log")
        text = f"{what}: {output}"
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as server_log:
                text += "\nserver log:\n" + server_log.read()
        return text

    def initialise(self):
        data = os.path.join(self.folder, "data")
        status, output = self.run("initdb", ["-D", data, "-U", USER, "--auth=trust",
                                             "--encoding=UTF8", "--no-locale", "--no-sync",
                                             "--no-instructions"])
        if status != 0:
            return self.failure("initdb failed", output)
        rules = os.path.join(data, "pg_hba.conf")
        with open(rules, encoding="utf-8") as existing:
            trusting = existing.read()
        with open(rules, "w", encoding="utf-8") as changed:
            changed.write(f"host all {PASSWORD_USER} 127.0.0.1/32 scram-sha-256\n" + trusting)
        self.port = free_port()
        return None

    def start(self):
        tries = 1 if self.started else 3
        for attempt in range(1, tries + 1):
            settings = (f"-p {self.port} -k {self.folder} -c listen_addresses=127.0.0.1 "
                        "-c fsync=off -c synchronous_commit=off -c full_page_writes=off")
            status, output = self.run("pg_ctl", [
                "-D", os.path.join(self.folder, "data"), "-l",
                os.path.join(self.folder, "server.log"), "-w", "-t", "60", "-o", settings,
                "start"])
            if status == 0:
                self.started = self.running = True
                return None
            if attempt == tries:
                return self.failure("pg_ctl start failed", output)
            self.port = free_port()
        return None

    def stop(self):
        status, output = self.run("pg_ctl", ["-D", os.path.join(self.folder, "data"), "-m",
                                             "fast", "-w", "-t", "60", "stop"])
        if status != 0:
            return self.failure("pg_ctl stop failed", output)
        self.running = False
        return None

    def drop(self):
        if self.running:
            self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def uri(self, database):
        return f"postgresql://{USER}@127.0.0.1:{self.port}/{database}"


class Keeper:
    def __init__(self, token):
        self.token = token
        self.lock = threading.Lock()
        self.servers = {}
        self.count = 0

    def answer(self, request):
        if request.get("token") != self.token:
            return {"ok": False, "error": "not the keeper's token"}
        what = request.get("do")
        if what == "new":
            server = Server()
            failed = server.initialise() or server.start()
            with self.lock:
                self.count += 1
                number = self.count
                self.servers[number] = server
            if failed:
                return {"ok": False, "error": failed, "server": number}
            return {"ok": True, "server": number, "port": server.port}
        with self.lock:
            server = self.servers.get(request.get("server"))
        if server is None:
            return {"ok": False, "error": "no such server"}
        if what == "start":
            failed = server.start()
        elif what == "stop":
            failed = server.stop()
        elif what == "drop":
            with self.lock:
                self.servers.pop(request.get("server"), None)
            server.drop()
            failed = None
        elif what == "createdb":
            status, output = server.run("createdb", ["-h", "127.0.0.1", "-p", str(server.port),
                                                     "-U", USER, request["name"]])
            failed = None if status == 0 else server.failure(
                f"createdb {request['name']} failed", output)
        elif what == "psql":
            options = ["-X", "-q", "-A", "-t"] if request.get("query") else \
                ["-X", "-q", "-v", "ON_ERROR_STOP=1"]
            status, output = server.run(
                "psql", options + ["-f", "-", server.uri(request["database"])],
                stdin=request["sql"])
            if status != 0:
                return {"ok": False, "error": server.failure("psql failed", output)}
            return {"ok": True, "output": output}
        else:
            return {"ok": False, "error": f"unknown request {what!r}"}
        return {"ok": True} if failed is None else {"ok": False, "error": failed}

    def drop_all(self):
        with self.lock:
            servers = list(self.servers.values())
            self.servers.clear()
        for server in servers:
            server.drop()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            try:
                reply = self.server.keeper.answer(json.loads(line))
            except Exception as error:  # a bad request is answered, never the keeper's end
                reply = {"ok": False, "error": f"{type(error).__name__}: {error}"}
            self.wfile.write((json.dumps(reply) + "\n").encode())
            self.wfile.flush()


class Listener(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(state_file):
    keeper = Keeper(secrets.token_hex(16))
    listener = Listener(("127.0.0.1", 0), Handler)
    listener.keeper = keeper

    def end(*_):
        threading.Thread(target=listener.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, end)
    threading.Timer(LIFETIME, end).start()
    state = {"port": listener.server_address[1], "token": keeper.token, "pid": os.getpid()}
    temporary = state_file + ".new"
    with open(temporary, "w", encoding="utf-8") as out:
        json.dump(state, out)
    os.replace(temporary, state_file)
    try:
        listener.serve_forever()
    finally:
        keeper.drop_all()
        try:
            os.remove(state_file)
        except FileNotFoundError:
            pass
    os._exit(0)  # the lifetime's timer may still wait


def start(state_file):
    stop(state_file)  # what an interrupted run left
    # Nothing of ctest's: a test's output stays open, and the test unfinished, while any
    # process holds it.
    with open(state_file + ".log", "w", encoding="utf-8") as log:
        child = subprocess.Popen([sys.executable, __file__, "serve", state_file],
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 start_new_session=True)
    deadline = time.monotonic() + 30
    while not os.path.exists(state_file):
        if child.poll() is not None or time.monotonic() > deadline:
            print("the PostgreSQL keeper did not start", file=sys.stderr)
            return 1
        time.sleep(0.05)
    print(f"PostgreSQL keeper {child.pid} takes requests ({state_file})")
    return 0


def stop(state_file):
    try:
        with open(state_file, encoding="utf-8") as state:
            pid = json.load(state)["pid"]
    except (FileNotFoundError, ValueError, KeyError):
        return 0
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as command:
            ours = os.path.basename(__file__).encode() in command.read()
    except OSError:
        ours = False
    if not ours:  # gone, its id perhaps another program's by now
        os.remove(state_file)
        return 0
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 120
    while os.path.exists(state_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    print(f"PostgreSQL keeper {pid} ended")
    return 0 if not os.path.exists(state_file) else 1


def main():
    command, state_file = sys.argv[1:3]
    if command == "serve":
        serve(state_file)
    return {"start": start, "stop": stop}[command](state_file)


if __name__ == "__main__":
    sys.exit(main())
