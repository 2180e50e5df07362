"""Self-update in real windows (under Xvfb):

  update_driver.py <marovia_update_test> <node> <portal server.js> <update serve.py> [mode]

The program, copied into a fresh home, runs on the stand-in portal with its
updater pointed at a loopback update server. The portal page's update link
opens the update window; "立即更新" downloads the signed installer, which
replaces the program file with a wrapper that records its start and runs the
real program; the page then relaunches, and the new process must be a first
instance running the replaced file. Modes:
  install                        as above (the default)
  close_mid_download             a 2.5 MB package trickles at 250 kB/s and the
                                 window's close icon is clicked meanwhile: the
                                 download stops, no installer runs, nothing is
                                 left in the updates folder, and a new check
                                 opens the window again
  close_after_installer_started  the close icon is clicked while the installer
                                 runs: the relaunch follows all the same
Prints PASS or FAIL: <why>.
"""
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

program_src, node, portal_js, serve_py = sys.argv[1:5]
mode = sys.argv[5] if len(sys.argv) > 5 else "install"
home = tempfile.mkdtemp(prefix="marovia-update-gui-")
children = []


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def eventually(cond, limit, step=0.1):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if cond():
            return True
        time.sleep(step)
    return bool(cond())


def start(argv, name, env=None):
    out = open(os.path.join(home, name + ".out"), "wb")
    err = open(os.path.join(home, name + ".err"), "wb")
    p = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
    children.append(p)
    return p


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def port_answers(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout


def geometry(wid):
    values = {}
    for line in run("xdotool", "getwindowgeometry", "--shell", wid).splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            values[k] = int(v)
    return values.get("X"), values.get("Y"), values.get("WIDTH"), values.get("HEIGHT")


def windows_of(pid):
    return run("xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "").split()


def main_window():
    ids = run("xdotool", "search", "--onlyvisible", "--name", "^Marovia$").split()
    return ids[0] if ids else None


def dark_pixels(wid, box):
    """Pixels darker than mid-grey in box (x, y, w, h) of a window capture."""
    ppm = subprocess.run(["import", "-window", wid, "ppm:-"], capture_output=True, timeout=30).stdout
    # P6 header: magic, width, height, max, then the bytes.
    parts = ppm.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    data = parts[4]
    x0, y0, w, h = box
    n = 0
    for y in range(y0, min(y0 + h, height)):
        for x in range(x0, min(x0 + w, width)):
            i = (y * width + x) * 3
            if sum(data[i:i + 3]) < 3 * 128:
                n += 1
    return n


def scenario():
    env = dict(os.environ)
    for k, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                   ("XDG_RUNTIME_DIR", "run"), ("XDG_CACHE_HOME", "cache")):
        path = os.path.join(home, sub)
        os.makedirs(path, exist_ok=True)
        env[k] = path
    os.chmod(os.path.join(home, "run"), 0o700)

    # The installed program, and the real one the replaced file will run.
    bindir = os.path.join(home, "bin")
    os.makedirs(bindir)
    program = os.path.join(bindir, "marovia")
    real = os.path.join(bindir, "marovia-real")
    shutil.copy2(program_src, program)
    shutil.copy2(program_src, real)
    ran = os.path.join(home, "replaced-ran.txt")
    record = os.path.join(home, "installer.txt")

    # The installer: records how it was started, then replaces the program file.
    go = os.path.join(home, "go")
    installer = (
        "#!/bin/sh\n"
        f"{{ echo \"argc=$#\"; echo \"stdin=$(readlink /proc/self/fd/0)\"; }} > '{record}'\n"
        # Waits (at most 60 s) for the driver's go when the driver closes the window first.
        + (f"i=0; while [ ! -e '{go}' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
           if mode == "close_after_installer_started" else "")
        + f"printf '#!/bin/sh\\necho ran >> {ran}\\nexec {real} \"$@\"\\n' > '{program}.new'\n"
        f"chmod 755 '{program}.new' && mv '{program}.new' '{program}'\n"
        "exit 0\n"
    )
    if mode == "close_mid_download":
        installer += "#" * 2_500_000 + "\n"
    www = os.path.join(home, "www")
    os.makedirs(www)
    with open(os.path.join(www, "installer.sh"), "w") as f:
        f.write(installer)
    keys = os.path.join(home, "keys")
    os.makedirs(keys)
    subprocess.run(["minisign", "-G", "-W", "-p", f"{keys}/k.pub", "-s", f"{keys}/k.sec"], check=True,
                   capture_output=True)
    subprocess.run(["minisign", "-S", "-s", f"{keys}/k.sec", "-m", f"{www}/installer.sh", "-x", f"{keys}/sig",
                    "-t", "version:1.0.30 file:installer.sh"], check=True, capture_output=True)
    key_setting = base64.b64encode(open(f"{keys}/k.pub", "rb").read()).decode()
    signature = base64.b64encode(open(f"{keys}/sig", "rb").read()).decode()

    server = subprocess.Popen([sys.executable, serve_py, www, os.path.join(home, "requests.log")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    children.append(server)
    port = int(server.stdout.readline().decode().split()[1])
    base = f"http://127.0.0.1:{port}"
    package_url = f"{base}/slow/installer.sh?rate=250000" if mode == "close_mid_download" else f"{base}/installer.sh"
    with open(os.path.join(www, "updater.json"), "w") as f:
        f.write('{"version":"1.0.30","notes":"n","pub_date":"2026-01-02T03:04:05Z","platforms":{"linux-x86_64":'
                f'{{"url":"{package_url}","signature":"{signature}"}}}}}}')
    requests = lambda: read(os.path.join(home, "requests.log"))

    start([node, portal_js, "5180"], "portal")
    expect(eventually(lambda: port_answers(5180), 10), "the stand-in portal did not start")

    env["MAROVIA_TEST_UPDATE_ENDPOINT"] = base + "/updater.json"
    env["MAROVIA_TEST_UPDATE_KEY"] = key_setting
    app = start([program], "first", env)
    expect(eventually(lambda: port_answers(3000), 30), "the program never listened on 3000")
    expect(eventually(lambda: main_window() is not None, 30), "the main window never showed")
    portal_out = lambda: read(os.path.join(home, "portal.out"))
    expect(eventually(lambda: "page: answer get_window_size" in portal_out(), 30), "the main page is not up")
    main_id = main_window()

    # The portal's update link, clicked through the activation service.
    out = subprocess.run(["curl", "-s", "http://127.0.0.1:3000/?click=update-link"], capture_output=True,
                         text=True, timeout=10).stdout
    expect(out == "OK", "click update-link: " + out)
    found = []

    def updater_window():
        for wid in windows_of(app.pid):
            g = geometry(wid)
            if g[2:] == (360, 400):
                found[:] = [wid]
                return True
        return False

    expect(eventually(updater_window, 30), "no 360 x 400 window appeared")
    wid = found[0]
    mx, my, mw, mh = geometry(main_id)
    centred = (mx + (mw - 360) // 2, my + (mh - 400) // 2)
    expect(eventually(lambda: geometry(wid)[:2] == centred, 10),
           f"update window at {geometry(wid)[:2]}, main at {(mx, my, mw, mh)}, expected {centred}")
    transient = run("xprop", "-id", wid, "WM_TRANSIENT_FOR")
    owner = int(transient.split()[-1], 16) if "window id" in transient else None
    expect(owner == int(main_id), f"WM_TRANSIENT_FOR: {transient.strip()} (main is {int(main_id):#x})")

    # The page asked the shell itself: a second manifest request, then the title.
    expect(eventually(lambda: requests().count("updater.json") >= 2, 30), "the page never checked: " + requests())
    expect(eventually(lambda: dark_pixels(wid, (40, 150, 280, 50)) > 50, 30), "no title drawn in the update window")

    # "立即更新": the bar replaces the button, the installer runs.
    # A click that worked closes the window, possibly before its request is
    # logged: a window that is gone is not clicked again.
    def click_install():
        if "installer.sh" in requests():
            return True
        x, y, _, _ = geometry(wid)
        if x is not None:
            run("xdotool", "mousemove", str(x + 180), str(y + 400 - 24 - 20), "click", "1")
        return "installer.sh" in requests()

    expect(eventually(click_install, 30, step=2), "the package was never requested")
    updates = os.path.join(home, "cache", "com.qelt.tollvane", "updates")

    # The close icon (8 x 8, 24 px from the top and the right edge), clicked
    # until the window is gone.
    def click_close():
        if wid not in windows_of(app.pid):
            return True
        x, y, w, _ = geometry(wid)
        if x is not None:
            run("xdotool", "mousemove", str(x + w - 24 - 4), str(y + 24 + 4), "click", "1")
        return wid not in windows_of(app.pid)

    if mode == "close_mid_download":
        expect(eventually(click_close, 30, step=1), "the update window did not close")
        ended = lambda: "slow installer.sh ended early" in requests() or "slow installer.sh complete" in requests()
        expect(eventually(ended, 60), "the package transfer never ended: " + requests())
        expect("slow installer.sh ended early" in requests(), "the download went on after the window closed")
        first_err = lambda: read(os.path.join(home, "first.err")) + read(os.path.join(home, "first.out"))
        expect(not os.path.exists(record), "the installer ran after the window closed")
        expect(not os.path.exists(updates) or not os.listdir(updates),
               f"left in the updates folder: {os.listdir(updates) if os.path.exists(updates) else []}")
        # A new check works: the link opens the window again and its page checks.
        checks = requests().count("updater.json")
        out = subprocess.run(["curl", "-s", "http://127.0.0.1:3000/?click=update-link"], capture_output=True,
                             text=True, timeout=10).stdout
        expect(out == "OK", "second click update-link: " + out)
        expect(eventually(updater_window, 30), "no update window after the second check: " + first_err())
        expect(eventually(lambda: requests().count("updater.json") >= checks + 2, 30),
               "the new window's page never checked: " + requests())
        expect(not os.path.exists(record), "the installer ran")
        return

    expect(eventually(lambda: os.path.exists(record), 30), "the installer never ran")
    if mode == "close_after_installer_started":
        expect(eventually(click_close, 30, step=1), "the update window did not close")
        with open(go, "w"):
            pass
    expected = "argc=0\nstdin=/dev/null\n"
    expect(eventually(lambda: read(record) == expected, 10), "installer record: " + read(record))

    # The relaunch: the replaced file runs, and the new process is a first instance.
    expect(eventually(lambda: os.path.exists(ran), 60), "the replaced program never ran")
    run_log = lambda: read(os.path.join(home, "data", "com.qelt.tollvane", "logs", "Marovia.log"))
    expect(eventually(lambda: run_log().count("[启动] 阶段1 setup 开始") >= 2, 60),
           "no second stage 1 in the run log:\n" + run_log())
    expect(eventually(lambda: port_answers(3000), 30), "the relaunched program does not listen on 3000")
    expect(app.poll() is None, "the relaunched program ended")
    expect("单例：检测到已有实例" not in read(os.path.join(home, "first.err")), "the relaunch was a second start")
    expect(not os.listdir(os.path.join(home, "cache", "com.qelt.tollvane", "updates")), "the updates folder is not empty")


def main():
    rc = 0
    try:
        scenario()
        print(f"PASS updater {mode}")
    except Exception as e:  # noqa: BLE001 - every failure is reported
        print(f"FAIL: {e}")
        for name in ("first.out", "first.err", "portal.out", "requests.log"):
            print(f"---- {name}\n{read(os.path.join(home, name))}")
        rc = 1
    finally:
        for p in reversed(children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(rc)


main()
