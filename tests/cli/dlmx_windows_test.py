#!/usr/bin/env python3
"""dlmx.exe as a user on Windows meets it, under the emulator (Wine): checks data files, finds no
radio (Wine has no Bluetooth), and reads, writes with --verify and uploads through
--via tcp:127.0.0.1:PORT to mmp-virtual-meter.exe --tcp 0, which runs under the emulator too;
what it read and wrote is then listed by dlmx.exe history, also when Ctrl-C or a kill ended it.

usage: dlmx_windows_test.py DLMX METER DATA_FOLDER EXAMPLE_HEX [EMULATOR ARGS...]
"""
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time

OK, REFUSED, USAGE, NO_METER, NO_HISTORY = 0, 1, 2, 3, 5
UPLOAD_RECORD, WRITE_PARAMETERS = "11", "12"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}", file=sys.stderr)


class Programs:
    def __init__(self, dlmx, meter, emulator):
        self.dlmx, self.meter, self.emulator = dlmx, meter, emulator

    def run(self, *arguments, timeout=120, env=None):
        """env: variables to set beside the caller's (Wine takes its ANSI code page from LC_ALL)."""
        return subprocess.run(self.emulator + [self.dlmx, *arguments], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout,
                              env=None if env is None else {**os.environ, **env})


class Meter:
    """A virtual meter on a free TCP port, logging each frame it receives."""

    def __init__(self, programs, folder, name, *options):
        self.log = folder / f"{name}.log"
        self.process = subprocess.Popen(
            programs.emulator + [programs.meter, "--tcp", "0", "--log", str(self.log), *options],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        match = re.fullmatch(r"mmp-virtual-meter: listening on (127\.0\.0\.1:\d+)\n", line)
        if not match:
            self.close()
            raise RuntimeError(f"unexpected first line of the meter {line!r}")
        self.via = "tcp:" + match.group(1)

    def commands(self):
        """The command bytes of the frames received so far, in order."""
        if not self.log.exists():
            return []
        return [line.split()[0] for line in self.log.read_text().splitlines()]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def test_check(programs, data_folder, example):
    """Every data file gets the window's verdict; refusals say why."""
    files = sorted(data_folder.glob("*.hex")) + [example]
    for path in files:
        result = programs.run("check", str(path))
        check(result.returncode in (OK, REFUSED),
              f"check {path.name}: exit {result.returncode}, {result.stderr!r}")
        if result.returncode == REFUSED:
            check("Invalid INHX32 file" in result.stderr,
                  f"check {path.name}: refused without the verdict: {result.stderr!r}")
    check(programs.run("check", str(example)).returncode == OK, "check accepts the example")
    result = programs.run("check", str(data_folder / "record_1021_bytes.hex"))
    check(result.returncode == REFUSED and ":3: error: Invalid INHX32 file" in result.stderr,
          f"check refuses a record too long for the meter on line 3: {result.stderr!r}")
    result = programs.run("check", str(data_folder / "no such file.hex"))
    check(result.returncode == USAGE and "Cannot open file" in result.stderr,
          f"check of a missing file: exit {result.returncode}, {result.stderr!r}")


def test_no_radio(programs):
    """Wine has no Bluetooth: the search finds no radio and says so."""
    result = programs.run("scan", timeout=60)
    check(result.returncode == NO_METER and result.stdout == "",
          f"scan without a radio: exit {result.returncode}, {result.stdout!r}")
    check(result.stderr.strip() != "", "scan without a radio says why")
    result = programs.run("read", "--search-seconds", "1", timeout=60)
    check(result.returncode == NO_METER, f"read without a radio: exit {result.returncode}")


def test_doctor(programs):
    """The doctor finds Windows' own bthprops.cpl in the system folder with its entry points, and
    no radio (Wine has no Bluetooth): exit 3, with the code Windows gave."""
    result = programs.run("doctor", timeout=60)
    lines = result.stdout.splitlines()
    check(result.returncode == NO_METER, f"doctor without a radio: exit {result.returncode}")
    check(lines[:2] == [
        "bthprops.cpl: OK (loaded from C:\\windows\\system32\\bthprops.cpl)",
        "entry points: OK (all eight, BluetoothGetRadioInfo and the five of pairing)"],
        f"doctor: the library and its entry points: {lines!r}")
    check(len(lines) >= 3 and lines[2].startswith("radio: No Bluetooth radio was found: error 120"),
          f"doctor: no radio, with Wine's code: {lines!r}")
    check(any(line.startswith("service history: OK (SQLite ") for line in lines[3:]),
          f"doctor: where the history is: {lines!r}")


def test_help(programs):
    """The help of the commands that search and check says what Windows does, not BlueZ."""
    scan = programs.run("scan", "--help").stdout
    check("in Windows' order" in scan and "BlueZ" not in scan, f"scan --help: {scan!r}")
    check("units of 1.28 s" in scan, f"scan --help: the inquiry's units: {scan!r}")
    read = programs.run("read", "--help").stdout
    check("units of 1.28 s" in read and "names arrive" not in read,
          f"read --help: --inquiry-seconds: {read!r}")
    doctor = programs.run("doctor", "--help").stdout
    check("bthprops.cpl" in doctor and "rfkill" not in doctor and "agent" not in doctor,
          f"doctor --help: {doctor!r}")
    result = programs.run("doctor", "--rfkill", "C:\\")
    check(result.returncode == USAGE, f"doctor --rfkill: exit {result.returncode}")


def windows_path(path):
    """The path as a program under Wine names it: Wine's drive Z: is the root."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def test_log(programs, folder):
    """--verbose writes the Bluetooth log to standard error, each failed call with its code;
    QT_LOGGING_RULES switches the same log on, as on Linux. Without either, not a line."""
    prefix = "mmp.bluetooth: "
    loaded = prefix + "bthprops.cpl loaded from C:\\windows\\system32\\bthprops.cpl"
    no_radio = prefix + "BluetoothFindFirstRadio (no radio) failed: error 120"
    for arguments in (["--verbose", "scan"], ["scan", "-v"]):
        result = programs.run(*arguments, timeout=60)
        lines = result.stderr.splitlines()
        check(result.returncode == NO_METER and loaded in lines
              and any(line.startswith(no_radio) for line in lines),
              f"{' '.join(arguments)}: the library and the failed call: {result.stderr!r}")
    quiet = programs.run("scan", timeout=60)
    check(prefix not in quiet.stderr, f"scan without the switch logs nothing: {quiet.stderr!r}")

    # Wine passes no QT_ variable from the Unix environment: it is set inside, as a user would.
    for rule, on in (("mmp.bluetooth.debug=true", True), ("mmp.bluetooth.debug=false", False),
                     ("mmp.*=true", True)):
        result = subprocess.run(
            programs.emulator + ["cmd", "/c", "set", f"QT_LOGGING_RULES={rule}", "&&",
                                 windows_path(programs.dlmx), "scan"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        check((loaded in result.stderr.splitlines()) == on,
              f"QT_LOGGING_RULES={rule}: log {'on' if on else 'off'}: {result.stderr!r}")

    meter = Meter(programs, folder, "logged")
    try:
        result = programs.run("read", "--verbose", "--via", meter.via, "--format", "hex")
        lines = result.stderr.splitlines()
        check(result.returncode == OK and prefix + "frame 13, 1 bytes: sent" in lines
              and prefix + "reply 13, 517 bytes" in lines,
              f"read --verbose logs the link's frames: {result.stderr!r}")
    finally:
        meter.close()


def test_unix_socket_refused(programs):
    result = programs.run("read", "--via", "unix:/tmp/meter")
    check(result.returncode == USAGE and "not supported on Windows" in result.stderr,
          f"--via unix: exit {result.returncode}, {result.stderr!r}")


def history_of(folder):
    """A service history of the test's own: its SQLite file and its spools in folder."""
    return {"MMP_HISTORY": windows_path(folder / "history.sqlite3"),
            "XDG_DATA_HOME": windows_path(folder / "data")}


def listed(programs, env):
    """The events dlmx.exe history lists, oldest first."""
    result = programs.run("history", "--format", "json", env=env)
    check(result.returncode == OK, f"history: exit {result.returncode}, {result.stderr!r}")
    return json.loads(result.stdout) if result.returncode == OK else []


def test_history(programs, folder):
    """A read and a write under Wine are kept in the history and listed by dlmx.exe history in
    each form; history show gives back the record the meter held before the write."""
    env = history_of(folder)
    meter = Meter(programs, folder, "kept")
    try:
        read = programs.run("read", "--via", meter.via, env=env)
        check(read.returncode == OK, f"read: exit {read.returncode}, {read.stderr!r}")
        record = json.loads(read.stdout)
        changed = dict(record, SerialNo=(record["SerialNo"] + 1) % 65536)
        changed_path = folder / "changed.json"
        changed_path.write_text(json.dumps(changed))
        write = programs.run("write", str(changed_path), "--via", meter.via, env=env)
        check(write.returncode == OK, f"write: exit {write.returncode}, {write.stderr!r}")
    finally:
        meter.close()
    # The write reads what the meter held first, on its link: that read is kept too.
    events = listed(programs, env)
    kinds = [event["kind"] for event in events]
    check(kinds == ["read", "read", "write"], f"history lists the reads and the write: {kinds}")
    if kinds == ["read", "read", "write"]:
        check(events[0]["serial"] == record["SerialNo"] and
              events[2]["serial"] == changed["SerialNo"] and events[2]["acknowledged"],
              f"the events hold the meter's serials and the acknowledgement: {events}")
        check(events[0]["station"] != "" and events[0]["operator"] != "",
              f"the events say where and who: {events[0]}")
        before = programs.run("history", "show", str(events[2]["id"]), "--before", env=env)
        check(before.returncode == OK and json.loads(before.stdout) == record,
              f"history show --before gives the record before the write: {before.stderr!r}")
    table = programs.run("history", env=env)
    lines = table.stdout.splitlines()
    check(table.returncode == OK and len(lines) == 4 and lines[0].startswith("ID") and
          all(len(line) <= 80 for line in lines),
          f"history's table: a header and three lines within 80 columns: {lines!r}")
    csv = subprocess.run(programs.emulator + [programs.dlmx, "history", "--format", "csv"],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                         env={**os.environ, **env})
    check(csv.returncode == OK and csv.stdout.count(b"\r\n") == 4 and b"\r\r" not in csv.stdout,
          f"history's CSV ends each line in one CRLF: {csv.stdout[:200]!r}")
    files = sorted(path.name for path in folder.iterdir())
    check("history.sqlite3" in files, f"the history is the file MMP_HISTORY names: {files}")
    for arguments in (["history", "show", "99"], ["history", "--serial", "0x12"]):
        result = programs.run(*arguments, env=env)
        check(result.returncode in (REFUSED, USAGE),
              f"{' '.join(arguments)}: exit {result.returncode}, {result.stderr!r}")


def test_history_by_default(programs, folder):
    """Without MMP_HISTORY the history is the data folder's own file: under XDG_DATA_HOME when
    it is an absolute path (here), else in the user's Local AppData folder."""
    env = {"XDG_DATA_HOME": windows_path(folder / "data")}
    result = programs.run("history", env={**env, "MMP_HISTORY": ""})
    check(result.returncode == OK, f"history: exit {result.returncode}, {result.stderr!r}")
    made = folder / "data" / "moisture-meter-programmer" / "history.sqlite3"
    check(made.exists(), f"the default history is {made}: {list(folder.rglob('*'))}")


def test_history_outlives_an_end(programs, folder):
    """dlmx.exe ended by Ctrl-C in an upload (Wine gives a console program SIGINT as CTRL_C_EVENT)
    keeps the upload, kept as it started and brought up to date every 2 s, never with more records
    than the meter took; killed once it said the write was acknowledged, it keeps the write."""
    env = history_of(folder)
    meter = Meter(programs, folder, "ended")
    try:
        big = folder / "big.hex"
        lines = [":020000040000FA"]
        for address in range(0, 16 * 400, 16):
            data = [0x10, (address >> 8) & 0xFF, address & 0xFF, 0] + [address & 0xFF] * 16
            lines.append(":" + "".join(f"{b:02X}" for b in data) +
                         f"{(-sum(data)) & 0xFF:02X}")
        lines.append(":00000001FF")
        big.write_text("\r\n".join(lines) + "\r\n")
        upload = subprocess.Popen(
            programs.emulator + [programs.dlmx, "upload", str(big), "--via", meter.via],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env={**os.environ, **env})
        deadline = time.monotonic() + 60
        while meter.commands().count(UPLOAD_RECORD) < 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        upload.send_signal(signal.SIGINT)
        try:
            upload.wait(timeout=60)
        except subprocess.TimeoutExpired:
            upload.kill()
            upload.wait()
        sent = meter.commands().count(UPLOAD_RECORD)
        check(sent < 400, f"Ctrl-C ended the upload: {sent} records sent")
    finally:
        meter.close()
    # A meter of its own for the write: Wine's server now and then keeps the socket of a
    # program that Ctrl-C ended open after the program is gone (its peer stays ESTABLISHED,
    # held by wineserver alone), and the meter, which serves one link at a time, would wait on
    # that link for good.
    meter = Meter(programs, folder, "killed")
    try:
        read = programs.run("read", "--via", meter.via, "--no-history")
        if read.returncode != OK:
            check(False, f"read before the write: exit {read.returncode}, {read.stderr!r}")
            return
        record = json.loads(read.stdout)
        path = folder / "record.json"
        path.write_text(json.dumps(dict(record, SerialNo=4242)))
        write = subprocess.Popen(
            programs.emulator + [programs.dlmx, "write", str(path), "--via", meter.via],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True, env={**os.environ, **env})
        said = ""
        for line in write.stderr:
            said += line
            if "acknowledged" in line:
                write.kill()
                break
        write.wait()
        check("acknowledged" in said, f"the write was acknowledged: {said!r}")
    finally:
        meter.close()
    events = listed(programs, env)
    uploads = [event for event in events if event["kind"] == "upload"]
    check(len(uploads) == 1 and uploads[0]["records"] <= sent and
          uploads[0]["recordCount"] == 400 and "not finished" in uploads[0].get("outcome", ""),
          f"the upload ended by Ctrl-C is kept with the records sent: {uploads}")
    writes = [event for event in events if event["kind"] == "write"]
    check(len(writes) == 1 and writes[0]["serial"] == 4242 and writes[0]["acknowledged"],
          f"the killed write is kept, acknowledged: {writes}")


def test_read_write_verify(programs, folder):
    """A backup read as JSON and hex, restored unchanged and changed, verified by reading back;
    a meter that keeps its old record is caught by --verify."""
    meter = Meter(programs, folder, "meter")
    faulty = Meter(programs, folder, "faulty", "--keep-record")
    try:
        read = programs.run("read", "--via", meter.via)
        check(read.returncode == OK, f"read: exit {read.returncode}, {read.stderr!r}")
        record = json.loads(read.stdout)
        check(len(record["RangeMap"]) == 180, "read prints the record's 180 ranges")
        check(meter.commands() == ["13", "19"],
              f"read reads the record, then disconnects: {meter.commands()}")

        hex_path = folder / "backup.hex"
        read_hex = programs.run("read", "--via", meter.via, "--format", "hex", "--output",
                                str(hex_path))
        digits = "".join(hex_path.read_text().split()) if hex_path.exists() else ""
        check(read_hex.returncode == OK and len(digits) == 514,
              f"read --format hex --output: exit {read_hex.returncode}, {len(digits)} digits")

        backup = folder / "backup.json"
        backup.write_text(read.stdout)
        result = programs.run("write", str(backup), "--via", meter.via, "--verify")
        check(result.returncode == OK, f"write --verify unchanged: {result.stderr!r}")

        changed = dict(record, SerialNo=(record["SerialNo"] + 1) % 65536)
        changed_path = folder / "changed.json"
        changed_path.write_text(json.dumps(changed))
        result = programs.run("write", str(changed_path), "--via", meter.via, "--verify")
        check(result.returncode == OK, f"write --verify changed: {result.stderr!r}")
        again = programs.run("read", "--via", meter.via)
        check(again.returncode == OK and json.loads(again.stdout) == changed,
              "the meter holds the written record")
        check(meter.commands().count(WRITE_PARAMETERS) == 2, f"two writes: {meter.commands()}")

        result = programs.run("write", str(changed_path), "--via", faulty.via, "--verify")
        check(result.returncode == REFUSED and "SerialNo" in result.stderr,
              f"--verify on a meter that keeps its record: exit {result.returncode}, "
              f"{result.stderr!r}")
        result = programs.run("write", str(changed_path), "--via", faulty.via)
        check(result.returncode == OK, "without --verify the acknowledgement is success")
    finally:
        meter.close()
        faulty.close()


def test_upload(programs, folder, data_folder, example):
    """The inner records of a data file reach the meter; a refused file sends nothing."""
    meter = Meter(programs, folder, "upload")
    try:
        result = programs.run("upload", str(example), "--via", meter.via)
        check(result.returncode == OK, f"upload: exit {result.returncode}, {result.stderr!r}")
        lines = [line for line in example.read_text().splitlines() if line.strip()]
        sent = meter.commands().count(UPLOAD_RECORD)
        check(sent == len(lines) - 2, f"upload sends {len(lines) - 2} records, sent {sent}")

        before = meter.commands()
        result = programs.run("upload", str(data_folder / "record_1021_bytes.hex"), "--via",
                              meter.via)
        check(result.returncode == REFUSED and "Invalid INHX32 file" in result.stderr,
              f"upload of an invalid file: exit {result.returncode}, {result.stderr!r}")
        check(meter.commands() == before, "an invalid file sends nothing")
    finally:
        meter.close()


def test_names_outside_the_code_page(programs, folder, data_folder, example):
    """File names the ANSI code page cannot hold (Cyrillic, Greek) are read, written and named
    in messages as they are."""
    accepted = folder / "Проба δ.hex"
    accepted.write_bytes(example.read_bytes())
    result = programs.run("check", str(accepted))
    check(result.returncode == OK, f"check {accepted.name}: exit {result.returncode}, "
          f"{result.stderr!r}")
    refused = folder / "Запись δ.hex"
    refused.write_bytes((data_folder / "record_1021_bytes.hex").read_bytes())
    result = programs.run("check", str(refused))
    check(result.returncode == REFUSED and "Запись δ.hex:3: error:" in result.stderr,
          f"check names {refused.name} and the line: {result.stderr!r}")

    meter = Meter(programs, folder, "names")
    try:
        backup = folder / "Резерв δ.json"
        result = programs.run("read", "--via", meter.via, "--output", str(backup))
        check(result.returncode == OK and backup.exists() and "Резерв δ.json" in result.stderr,
              f"read --output {backup.name}: exit {result.returncode}, {result.stderr!r}")
        result = programs.run("write", str(backup), "--via", meter.via, "--verify")
        check(result.returncode == OK, f"write {backup.name} --verify: {result.stderr!r}")
    finally:
        meter.close()


def test_code_page(programs, folder):
    """The meter's InfoText follows the system's ANSI code page (GetACP, which Wine takes from
    LC_ALL): written on a Cyrillic PC (1251), it reads as other letters on a Western one (1252),
    and as written with --code-page 1251 or MMP_CODE_PAGE=1251 there."""
    cyrillic, western = {"LC_ALL": "ru_RU.UTF-8"}, {"LC_ALL": "C.UTF-8"}
    written, misread = "Привет", "Ïðèâåò"  # the same six bytes CF F0 E8 E2 E5 F2
    meter = Meter(programs, folder, "codepage")
    try:
        read = programs.run("read", "--via", meter.via, env=western)
        check(read.returncode == OK, f"read: exit {read.returncode}, {read.stderr!r}")
        record = json.loads(read.stdout)
        record["InfoText"] = written
        path = folder / "cyrillic.json"
        path.write_text(json.dumps(record, ensure_ascii=False), encoding="utf-8")
        result = programs.run("write", str(path), "--via", meter.via, env=cyrillic)
        check(result.returncode == OK, f"write on a 1251 PC: exit {result.returncode}, "
              f"{result.stderr!r}")
        result = programs.run("write", str(path), "--via", meter.via, env=western)
        check(result.returncode == USAGE and "Windows-1252" in result.stderr,
              f"the same text on a 1252 PC is refused: {result.returncode}, {result.stderr!r}")
        for name, arguments, env, text in (
                ("the Cyrillic PC", [], cyrillic, written),
                ("a Western PC", [], western, misread),
                ("a Western PC with --code-page 1251", ["--code-page", "1251"], western, written),
                ("a Western PC with MMP_CODE_PAGE=1251", [], {**western, "MMP_CODE_PAGE": "1251"},
                 written)):
            result = programs.run("read", "--via", meter.via, *arguments, env=env)
            got = json.loads(result.stdout)["InfoText"] if result.returncode == OK else None
            check(got == text, f"read on {name}: {got!r}, wanted {text!r}, {result.stderr!r}")
    finally:
        meter.close()


def test_multi_byte_code_page(programs, folder):
    """A system ANSI code page of characters of more than one byte (Wine gives UTF-8, 65001, to
    a locale without an ANSI code page of its own, such as ka_GE.UTF-8, and 932 to ja_JP.UTF-8):
    the meter's InfoText, one byte for each character, is read and written in Windows-1252
    instead, the Bluetooth log says so once, and the doctor warns; MMP_CODE_PAGE still
    chooses."""
    western = {"LC_ALL": "C.UTF-8"}
    written = "Grüße"  # 47 72 FC DF 65 in Windows-1252
    meter = Meter(programs, folder, "multibyte")
    try:
        read = programs.run("read", "--via", meter.via, env=western)
        check(read.returncode == OK, f"read: exit {read.returncode}, {read.stderr!r}")
        record = json.loads(read.stdout)
        record["InfoText"] = written
        path = folder / "western.json"
        path.write_text(json.dumps(record, ensure_ascii=False), encoding="utf-8")
        result = programs.run("write", str(path), "--via", meter.via, env=western)
        check(result.returncode == OK, f"write on a 1252 PC: {result.returncode}, {result.stderr!r}")
        for locale, system in (("ka_GE.UTF-8", "code page 65001 (UTF-8)"),
                               ("ja_JP.UTF-8", "code page 932")):
            env = {"LC_ALL": locale}
            result = programs.run("read", "--verbose", "--via", meter.via, env=env)
            got = json.loads(result.stdout)["InfoText"] if result.returncode == OK else None
            check(got == written, f"read on a {system} PC: {got!r}, wanted {written!r}, "
                  f"{result.stderr!r}")
            said = [line for line in result.stderr.splitlines()
                    if line.startswith("mmp.bluetooth: ANSI code page")]
            check(len(said) == 1 and system.split(" (")[0] in said[0]
                  and "Windows-1252 in its place" in said[0],
                  f"the log says once that {system} gave way: {result.stderr!r}")
            doctor = programs.run("doctor", env=env, timeout=60)
            line = next((line for line in doctor.stdout.splitlines()
                         if line.startswith("code page: ")), "")
            check(line.startswith(f"code page: warning: The system's ANSI code page is {system}")
                  and "MMP_CODE_PAGE" in line and "--code-page" in line
                  and doctor.returncode == NO_METER,
                  f"doctor on a {system} PC: exit {doctor.returncode}, {doctor.stdout!r}")
        utf8 = {"LC_ALL": "ka_GE.UTF-8"}
        result = programs.run("write", str(path), "--via", meter.via, env=utf8)
        check(result.returncode == OK, f"write on a UTF-8 PC: {result.returncode}, {result.stderr!r}")
        result = programs.run("read", "--via", meter.via, env=western)
        got = json.loads(result.stdout)["InfoText"] if result.returncode == OK else None
        check(got == written, f"written on a UTF-8 PC, read on a 1252 one: {got!r}")
        chosen = {**utf8, "MMP_CODE_PAGE": "1251"}
        result = programs.run("read", "--verbose", "--via", meter.via, env=chosen)
        got = json.loads(result.stdout)["InfoText"] if result.returncode == OK else None
        check(got == "GrьЯe" and "ANSI code page" not in result.stderr,
              f"MMP_CODE_PAGE=1251 on a UTF-8 PC: {got!r}, {result.stderr!r}")
        doctor = programs.run("doctor", env=chosen, timeout=60)
        check("code page: OK (Windows-1251, chosen by MMP_CODE_PAGE; the system's is code page "
              "65001 (UTF-8))" in doctor.stdout.splitlines(),
              f"doctor with MMP_CODE_PAGE=1251 on a UTF-8 PC: {doctor.stdout!r}")
    finally:
        meter.close()


def main():
    dlmx, meter, data_folder, example = sys.argv[1:5]
    programs = Programs(dlmx, meter, sys.argv[5:])
    data_folder, example = pathlib.Path(data_folder), pathlib.Path(example)
    tests = [
        lambda folder: test_check(programs, data_folder, example),
        lambda folder: test_no_radio(programs),
        lambda folder: test_doctor(programs),
        lambda folder: test_help(programs),
        lambda folder: test_log(programs, folder),
        lambda folder: test_unix_socket_refused(programs),
        lambda folder: test_history(programs, folder),
        lambda folder: test_history_by_default(programs, folder),
        lambda folder: test_history_outlives_an_end(programs, folder),
        lambda folder: test_read_write_verify(programs, folder),
        lambda folder: test_upload(programs, folder, data_folder, example),
        lambda folder: test_names_outside_the_code_page(programs, folder, data_folder, example),
        lambda folder: test_code_page(programs, folder),
        lambda folder: test_multi_byte_code_page(programs, folder),
    ]
    for test in tests:
        with tempfile.TemporaryDirectory() as folder:
            test(pathlib.Path(folder))
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
