#!/usr/bin/env python3
"""The Windows installer as an administrator meets it, under Wine in a prefix of the test's own:
the silent install (/S) puts every staged file into Program Files, the Start-menu entry and the
entry of "Apps & features"; the installed programs run (dlmx.exe --version, dlmx.exe against the
installed virtual meter) and, where it is staged, the window starts from its Start-menu entry
and shows its title; the silent uninstall that "Apps & features" names leaves no file and no
registry value of ours. Installing over an installation replaces it, and a folder chosen with
/D= keeps what else its owner put there.

usage: installer_test.py SETUP STAGE VERSION WORK
  SETUP the installer, STAGE the folder it was made from, WORK a folder for the Wine prefix
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

PRODUCT = "Moisture Meter Programmer"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\MoistureMeterProgrammer"
WINDOW = "moisture-meter-programmer.exe"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}", file=sys.stderr)
    return condition


def wait_for(condition, seconds, what):
    """Polls CONDITION until it holds; fails after SECONDS."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            check(False, f"{what} (waited {seconds} s)")
            return value
        time.sleep(0.1)


class Wine:
    """A Wine prefix of the test's own: the build tree's prefix (cmake/wine-run.sh) stays as it is."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.drive_c = prefix / "drive_c"
        # No menu entries in the home folder for the shortcuts the installer makes, no .NET and
        # no browser engine (the prefix is made offline), as in cmake/wine-run.sh.
        self.env = {**os.environ, "WINEPREFIX": str(prefix), "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe="}
        # What the programs keep of their own (the service history) goes to a folder of the
        # test's beside the prefix, not into the profile on drive C:, which the test compares
        # with what it was: it is the user's, which no uninstaller removes.
        self.env["XDG_DATA_HOME"] = windows_path(prefix.parent / "data-home")

    def run(self, *arguments, timeout=120):
        return subprocess.run(["wine", *arguments], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, *arguments):
        return subprocess.Popen(["wine", *arguments], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def wait_until_idle(self, timeout=120):
        """Waits until every process of the prefix has ended and its server with them: what the
        uninstaller's copy of itself does after the uninstaller has returned included."""
        subprocess.run(["wineserver", "--wait"], env=self.env, timeout=timeout, check=True)

    def restart(self):
        """What a restart of Windows does: once every process has ended, the next program starts
        a session of its own, whose start (wineboot) first carries out the deletions left for
        the restart (MoveFileEx's MOVEFILE_DELAY_UNTIL_REBOOT)."""
        self.wait_until_idle()
        self.run("cmd", "/c", "exit")
        self.wait_until_idle()

    def create(self):
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.prefix.parent.mkdir(parents=True, exist_ok=True)
        self.run("wineboot", "--init", timeout=300)
        self.wait_until_idle()
        # Qt 6 runs only on Windows 10 or later; Wine says Windows 7 unless told otherwise.
        result = self.run("reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/d", "win10",
                          "/f")
        check(result.returncode == 0, f"the prefix reports Windows 10: {result.stderr!r}")
        self.wait_until_idle()

    def reg_query(self, key):
        """The values of KEY as {name: (type, data)}, or None when there is no such key."""
        result = self.run("reg", "query", key)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.splitlines():
            match = re.fullmatch(r"    (\S+)    (REG_\w+)    (.*)", line)
            if match:
                values[match.group(1)] = (match.group(2), match.group(3))
        return values

    def reg_export(self, key):
        """KEY and everything below it as reg export writes it."""
        exported = self.prefix / "export.reg"
        result = self.run("reg", "export", key, windows_path(exported), "/y")
        check(result.returncode == 0, f"reg export {key}: {result.stderr!r}")
        text = exported.read_bytes().decode("utf-16")
        exported.unlink()
        return text

    def deletions_at_restart(self):
        """What MoveFileEx left for the restart (PendingFileRenameOperations), once every process
        has ended: read from the registry's file, as the next session's start would carry it out
        before reg.exe could look."""
        self.wait_until_idle()
        text = (self.prefix / "system.reg").read_text(encoding="utf-8", errors="replace")
        match = re.search(r'^"PendingFileRenameOperations"=str\(7\):"(.*)"$', text, re.M)
        if not match:
            check("PendingFileRenameOperations" not in text,
                  "PendingFileRenameOperations is in a form the test reads")
            return []
        # Wine's escapes: \\ a backslash, \0 the end of a string.
        value = re.sub(r"\\(.)", lambda escape: {"0": "\0"}.get(escape.group(1), escape.group(1)),
                       match.group(1))
        names = value.split("\0")
        # Pairs of a name and what it becomes; an empty second name deletes.
        return [re.sub(r"^\\\?\?\\", "", name) for name, to in zip(names[::2], names[1::2])
                if name and not to]

    def files(self):
        """Every file and folder of drive C:, relative to it."""
        return {str(path.relative_to(self.drive_c)) for path in self.drive_c.rglob("*")}

    def unix_path(self, windows):
        """A path on drive C: as the build machine sees it."""
        assert windows[:3].upper() == "C:\\", windows
        return self.drive_c / windows[3:].replace("\\", "/")


def windows_path(path):
    """The path as a program under Wine names it: Wine's drive Z: is the root."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def snapshot(wine):
    """What an installation may touch: the files of drive C: and the registry's software keys.
    HKLM\\System is left out: Wine rewrites the data of its devices there on every start."""
    wine.restart()
    return {"files": wine.files(),
            "HKLM": wine.reg_export(r"HKLM\Software"),
            "HKCU": wine.reg_export(r"HKCU\Software")}


def install(wine, setup, *options):
    result = wine.run(setup, "/S", *options, timeout=300)
    check(result.returncode == 0, f"setup {' '.join(options)} /S: exit {result.returncode}")
    wine.wait_until_idle()


def uninstall(wine):
    """Runs what "Apps & features" runs for a silent uninstall, and waits until it has done."""
    values = wine.reg_query(UNINSTALL_KEY) or {}
    command = values.get("QuietUninstallString", ("", ""))[1]
    match = re.fullmatch(r'"([^"]+)" /S', command)
    if not check(match, f"QuietUninstallString is the quoted uninstaller and /S: {command!r}"):
        return
    # The uninstaller copies itself into the temporary folder, starts the copy and returns
    # at once; the copy does the work.
    result = wine.run(match.group(1), "/S")
    check(result.returncode == 0, f"{command}: exit {result.returncode}")
    # Nothing was in use: all that waits for the restart is the copy and its folder.
    left = [name for name in wine.deletions_at_restart()
            if not re.fullmatch(r"C:\\users\\[^\\]+\\Temp\\~nsu[0-9A-F]*\.tmp(\\Un\.exe)?",
                                name)]
    check(not left, f"{command} leaves no more than its own copy to the restart: {left}")


def check_installation(wine, stage, version, folder, window, others=()):
    """The files, the registry entry and the shortcut of an installation into FOLDER, which
    held the files OTHERS before."""
    installed = wine.unix_path(folder)
    staged = sorted(path.relative_to(stage) for path in stage.rglob("*") if path.is_file())
    for name in staged:
        copy = installed / name
        check(copy.is_file() and copy.read_bytes() == (stage / name).read_bytes(),
              f"{folder}\\{name} is the staged file")
    present = sorted(path.relative_to(installed) for path in installed.rglob("*")
                     if path.is_file())
    ours = set(staged) | {pathlib.Path("Uninstall.exe")}
    check(ours <= set(present), f"{folder} holds the uninstaller")
    strangers = set(present) - ours - {pathlib.Path(other) for other in others}
    check(not strangers, f"{folder} holds nothing but the staged files, the uninstaller and "
          f"what was there: {sorted(map(str, strangers))}")

    values = wine.reg_query(UNINSTALL_KEY)
    if not check(values is not None, f"{UNINSTALL_KEY} is there"):
        return
    icon = f'"{folder}\\{WINDOW if window else "Uninstall.exe"}",0'
    expected = {
        "DisplayName": ("REG_SZ", PRODUCT),
        "DisplayVersion": ("REG_SZ", version),
        "Publisher": ("REG_SZ", "VELMOR"),
        "InstallLocation": ("REG_SZ", folder),
        "DisplayIcon": ("REG_SZ", icon),
        "UninstallString": ("REG_SZ", f'"{folder}\\Uninstall.exe"'),
        "QuietUninstallString": ("REG_SZ", f'"{folder}\\Uninstall.exe" /S'),
        "NoModify": ("REG_DWORD", "0x1"),
        "NoRepair": ("REG_DWORD", "0x1"),
    }
    for name, value in expected.items():
        check(values.get(name) == value, f"{name} is {value}: {values.get(name)}")
    size_type, size = values.get("EstimatedSize", ("", "0"))
    on_disk = sum(path.stat().st_size for path in installed.rglob("*") if path.is_file())
    check(size_type == "REG_DWORD" and abs(int(size, 16) - on_disk / 1024) < 1024,
          f"EstimatedSize is what the files take in KiB ({on_disk // 1024}): {size}")

    shortcut = wine.drive_c / "ProgramData/Microsoft/Windows/Start Menu/Programs" / f"{PRODUCT}.lnk"
    check(shortcut.is_file() == window,
          f"the Start-menu entry for all users is there {'' if window else 'not '}")
    return shortcut


def check_programs(wine, folder, version):
    """The installed dlmx.exe says its version, and reads the installed virtual meter."""
    dlmx, meter = f"{folder}\\dlmx.exe", f"{folder}\\mmp-virtual-meter.exe"
    result = wine.run(dlmx, "--version")
    check(result.returncode == 0 and result.stdout.strip() == f"dlmx {version}",
          f"the installed dlmx.exe --version: {result.returncode}, {result.stdout!r}")
    process = wine.start(meter, "--tcp", "0")
    try:
        line = process.stdout.readline()
        match = re.fullmatch(r"mmp-virtual-meter: listening on (127\.0\.0\.1:\d+)\n", line)
        if check(match, f"the installed virtual meter names its port: {line!r}"):
            result = wine.run(dlmx, "read", "--via", "tcp:" + match.group(1), "--format", "hex")
            check(result.returncode == 0 and re.fullmatch(r"[0-9A-F]{514}\n", result.stdout),
                  f"the installed dlmx.exe reads the installed virtual meter: "
                  f"{result.returncode}, {result.stdout!r}, {result.stderr!r}")
    finally:
        process.terminate()
        process.wait(timeout=30)


class Display:
    """An X server of the test's own (Xvfb) for the window."""

    def __init__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            self.name = ":" + numbers.readline().strip()

    def windows_named(self, title):
        result = subprocess.run(["xdotool", "search", "--name", f"^{re.escape(title)}$"],
                                env={**os.environ, "DISPLAY": self.name},
                                capture_output=True, text=True, timeout=30)
        return result.stdout.split()

    def close(self):
        self.server.terminate()
        self.server.wait(timeout=30)


def check_window(wine, shortcut, version):
    """The window started from its Start-menu entry shows its title; asked to close, it ends."""
    display = Display()
    try:
        wine.env["DISPLAY"] = display.name
        title = f"{PRODUCT} {version}"
        # What a click on the entry does: the shell opens the shortcut. start returns once the
        # window's process is created; the window and Wine's services keep its standard streams,
        # so they lead nowhere the test waits on.
        started = subprocess.run(["wine", "start", "/unix", str(shortcut)], env=wine.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, timeout=120)
        check(started.returncode == 0, f"start the Start-menu entry: exit {started.returncode}")
        wait_for(lambda: display.windows_named(title), 90, f"a window titled {title!r}")
        # Without /f taskkill asks the window to close (WM_CLOSE), as its close box does.
        wine.run("taskkill", "/im", WINDOW)
        wait_for(lambda: not display.windows_named(title), 60, "the window closes")
        wine.wait_until_idle()
    finally:
        del wine.env["DISPLAY"]
        display.close()


def check_clean(wine, before, what):
    """Nothing of ours is left: drive C: and the software keys are as they were before."""
    after = snapshot(wine)
    # The uninstaller's copy of itself goes at the restart; NSIS schedules its folder first
    # and the file after it, so the folder, empty, stays (on Windows too).
    left = {name for name in after["files"] - before["files"]
            if not re.fullmatch(r"users/[^/]+/Temp/~nsu[0-9A-F]*\.tmp", name)}
    check(not left, f"{what}: no file is left: {sorted(left)}")
    check(not before["files"] - after["files"],
          f"{what}: no file of the PC is gone: {sorted(before['files'] - after['files'])}")
    for hive in ("HKLM", "HKCU"):
        check(after[hive] == before[hive], f"{what}: {hive}\\Software is as before: " +
              "".join(line + "\n" for line in set(after[hive].splitlines()) ^
                      set(before[hive].splitlines())))
    check(wine.reg_query(UNINSTALL_KEY) is None, f"{what}: {UNINSTALL_KEY} is gone")


def main():
    setup, stage, version, work = sys.argv[1:5]
    stage, work = pathlib.Path(stage), pathlib.Path(work)
    window = (stage / WINDOW).is_file()
    shutil.rmtree(work / "data-home", ignore_errors=True)
    (work / "data-home").mkdir(parents=True)
    wine = Wine(work / "wineprefix")
    wine.create()
    before = snapshot(wine)
    folder = f"C:\\Program Files\\{PRODUCT}"

    install(wine, windows_path(setup))
    shortcut = check_installation(wine, stage, version, folder, window)
    check_programs(wine, folder, version)
    if window:
        check_window(wine, shortcut, version)
    # Again over the installation: its own uninstaller removes it first.
    install(wine, windows_path(setup))
    check_installation(wine, stage, version, folder, window)
    uninstall(wine)
    check_clean(wine, before, "after the uninstall")

    # A folder of the person's choice, which holds a file of theirs: it stays.
    chosen = "C:\\Tools\\Meter"
    own = wine.unix_path(chosen) / "notes.txt"
    own.parent.mkdir(parents=True)
    own.write_text("mine\n")
    before = snapshot(wine)
    install(wine, windows_path(setup), f"/D={chosen}")
    check_installation(wine, stage, version, chosen, window, others=["notes.txt"])
    uninstall(wine)
    check(own.read_text() == "mine\n", "the person's own file in the chosen folder stays")
    check_clean(wine, before, "after the uninstall from the chosen folder")

    if not failures:
        shutil.rmtree(work / "wineprefix")
        shutil.rmtree(work / "data-home")
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
