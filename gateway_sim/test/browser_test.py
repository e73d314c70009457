#!/usr/bin/env python3
"""The web page in a real browser: Debian's chromium, headless, driven by Selenium through
Debian's chromedriver (python3-selenium, chromium-driver), loads the page of the test Gateway
(halvane-gateway-sim, with --api-key) to which a real bridge (halvane-bridge, MODE=rclpy, with
halvane-robot-sim over DDS as its robot) is connected, and uses it as a person would.
Everything stays on 127.0.0.1; every wait is bounded. Screenshots go to --out-dir:
gateway_web_page.png (the whole page), gateway_web_page_trail.png (the path),
gateway_web_page_command.png (a command typed in and its row) and gateway_web_page_narrow.png
(390 px wide).

  browser_test.py --gateway EXE --bridge EXE --robot-sim EXE --skills LIB --out-dir DIR --domain N
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    sys.exit("browser test: Selenium is missing (Debian's python3-selenium; scripts/install-deps-browser.sh "
             "installs it, and this test must run under Debian's /usr/bin/python3)")

DEVICE_ID = "browser-robot"
API_KEY = "browser-key-1234"
CARD = f'.device[data-device="{DEVICE_ID}"]'
ARGS = None  # the command line, parsed in main()


def find_program(setting, candidates):
    """The program a setting names, else the first candidate that exists (a path, or a name on PATH)."""
    given = os.environ.get(setting)
    if given:
        return given
    for candidate in candidates:
        found = shutil.which(candidate)
        if found:
            return found
    return None


def tail(path, size=3000):
    try:
        with open(path, "rb") as log:
            return log.read()[-size:].decode("utf-8", "replace")
    except OSError as error:
        return f"({error})"


class Child:
    """A program of ours with its output in a file; stopped (SIGTERM, then SIGKILL) at the end."""

    def __init__(self, args, log, env=None):
        self.log = log
        with open(log, "wb") as out:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                            env=env)

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if not self.running():
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Gateway:
    """halvane-gateway-sim on a free port; what it prints is read as it comes (the page's address,
    and a line for each device it lets in)."""

    def __init__(self, executable, log):
        self.lines = []
        self.log = log
        self.process = subprocess.Popen([executable, "--port", "0", "--api-key", API_KEY], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with open(self.log, "w", encoding="utf-8") as out:
            for line in self.process.stdout:
                self.lines.append(line.rstrip("\n"))
                out.write(line)
                out.flush()

    def page_url(self):
        url = wait_for(lambda: next((m.group(1) for m in map(re.compile(r"^Web page: (\S+)").match, self.lines) if m),
                                    None), "the test Gateway's address", 30)
        return url

    def connections(self):
        return sum(1 for line in self.lines if line == f"device connected at /ws/{DEVICE_ID}")

    def stop(self):
        """Its exit status: 0 when it stopped cleanly on SIGINT (and, in a sanitizer build, found nothing)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=5)
        return self.process.returncode


def wait_for(check, what, limit=30, shown=lambda: ""):
    """check()'s first true value, polled every 0.2 s; fails after `limit` seconds with what
    shown() says of the page then."""
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} within {limit} s; {shown()}")
        time.sleep(0.2)


# The page's state as the test reads it: what a person would see, as text.
PAGE_STATE = """
const card = document.querySelector(arguments[0]);
if (!card) return null;
const status = {};
for (const dt of card.querySelectorAll('.status dt')) status[dt.textContent] = dt.nextElementSibling.textContent;
const frame = card.querySelector('img.frame');
const visible = (selector) => { const e = card.querySelector(selector); return !!e && !e.hidden; };
const commands = [...card.querySelectorAll('.commands tbody tr')].map((row) => ({
  id: row.dataset.commandId, cells: [...row.cells].map((cell) => cell.textContent) }));
const services = [...card.querySelectorAll('.services tbody tr')].map((row) => [...row.cells].map((c) => c.textContent));
return { link: document.getElementById('link').textContent, state: card.querySelector('.state').textContent,
  since: card.querySelector('.since').textContent, status, stale: visible('.stale'), simulated: visible('.simulated'),
  frame_width: frame.hidden ? 0 : frame.naturalWidth, stream_stopped: visible('.frame-overlay'),
  trail_points: Number(card.querySelector('canvas.trail').dataset.points || 0),
  trail_note: card.querySelector('.trail-note').textContent,
  reply: card.querySelector('.reply').textContent, commands, services,
  injected: document.querySelectorAll('img[src="x"], b.injected').length + (window.injected ? 1 : 0) };
"""

# Pixels of the path's colour on the canvas: the path is drawn, not only counted.
PATH_PIXELS = """
const canvas = document.querySelector(arguments[0] + ' canvas.trail');
const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
let count = 0;
for (let i = 0; i < data.length; i += 4) {
  if (Math.abs(data[i] - 0x2f) < 30 && Math.abs(data[i + 1] - 0x6f) < 30 && Math.abs(data[i + 2] - 0xd6) < 30) ++count;
}
return count;
"""

# A page cannot pass for the robot: the device endpoint refuses the browser's socket (it
# carries an Origin), so the bridge stays the robot's connection and gets the commands.
HIJACK = """
const done = arguments[arguments.length - 1];
const socket = new WebSocket(`ws://${location.host}/ws/""" + DEVICE_ID + """`);
socket.onopen = () => done('open');
socket.onerror = () => done('refused');
"""


def row(state, command_id):
    return next((r for r in state["commands"] if r["id"] == command_id), None)


def cell(found, column):
    """The row's cells: sent, id, type, parameters, status, answered, response."""
    return found["cells"][column]


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="halvane-browser-")
        self.children = []
        self.driver = None
        self.gateway = Gateway(ARGS.gateway, os.path.join(self.dir, "gateway.log"))
        self.addCleanup(self.clean_up)

    def clean_up(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except WebDriverException:
                pass
        for child in reversed(self.children):
            child.stop()
        self.gateway.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def show_logs(self):
        for name in ("gateway.log", "robot.log", "bridge.log", "chromedriver.log"):
            sys.stderr.write(f"--- {name} (end) ---\n{tail(os.path.join(self.dir, name))}\n")

    # ---- the programs ----------------------------------------------------------------

    def start_robot_and_bridge(self):
        # DDS stays on loopback: both keep to their built-in loopback-only configuration.
        env = {k: v for k, v in os.environ.items() if k != "CYCLONEDDS_URI"}
        self.robot = Child([ARGS.robot_sim, "--domain-id", str(ARGS.domain), "--width", "320", "--height", "240"],
                           os.path.join(self.dir, "robot.log"), env)
        self.children.append(self.robot)
        bridge_env = {k: v for k, v in env.items() if k in ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                                          "TSAN_OPTIONS")}
        bridge_env.update(DEVICE_ID=DEVICE_ID, GATEWAY_URL=self.page_url.replace("http://", "ws://").rstrip("/"),
                          API_KEY=API_KEY, MODE="rclpy", INTERVAL="0.2", SKILLS_LIBRARY=ARGS.skills,
                          ROS_DOMAIN_ID=str(ARGS.domain))
        self.children.append(Child([ARGS.bridge], os.path.join(self.dir, "bridge.log"), bridge_env))

    def start_browser(self):
        chromium = find_program("HALVANE_CHROMIUM", ["/usr/lib/chromium/chromium", "chromium"])
        chromedriver = find_program("HALVANE_CHROMEDRIVER", ["/usr/bin/chromedriver", "chromedriver"])
        self.assertIsNotNone(chromium, "chromium is not installed; scripts/install-deps-browser.sh installs it")
        self.assertIsNotNone(chromedriver, "chromedriver is not installed; scripts/install-deps-browser.sh installs it")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        # Without the background-networking flags the browser keeps trying to reach the
        # internet; its caches and profile stay in the test's directory.
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--user-data-dir=" + os.path.join(self.dir, "profile"),
                     "--window-size=1280,1800"):
            options.add_argument(flag)
        # The browser's own sandbox needs user namespaces that root may not use.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        env = dict(os.environ, HOME=self.dir)
        service = Service(chromedriver, log_path=os.path.join(self.dir, "chromedriver.log"), env=env)
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(10)

    # ---- the page --------------------------------------------------------------------

    def state(self):
        return self.driver.execute_script(PAGE_STATE, CARD)

    def wait_page(self, what, wanted, limit=30):
        def check():
            state = self.state()
            return state if state and wanted(state) else None
        return wait_for(check, f"{what} on the page", limit, lambda: f"it shows {json.dumps(self.state())}")

    def part(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, f"{CARD} {selector}")

    def click(self, selector):
        button = self.part(selector)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
        button.click()

    def click_command(self, command):
        self.click(f'form[data-command="{command}"] button')

    def answered(self, command_id, status="ok"):
        return self.wait_page(f"the answer to {command_id}", lambda s: row(s, command_id) and cell(row(s, command_id), 4) == status)

    def screenshot(self, name, element=None):
        path = os.path.join(ARGS.out_dir, name)
        if element is None:
            self.driver.save_screenshot(path)
        else:
            self.driver.execute_script("arguments[0].scrollIntoView({block: 'start'})", element)
            element.screenshot(path)
        self.assertGreater(os.path.getsize(path), 1000, path)
        print(f"screenshot of the page: {path}")

    # ---- the test --------------------------------------------------------------------

    def test_the_page_shows_the_robot_and_drives_it(self):
        try:
            self.use_the_page()
        except BaseException:
            self.show_logs()
            raise

    def use_the_page(self):
        self.page_url = self.gateway.page_url()
        self.start_robot_and_bridge()
        self.start_browser()
        self.driver.get(self.page_url)

        # The status, laid out.
        shown = self.wait_page("the robot's status", lambda s: s["link"] == "live" and s["state"] == "connected"
                               and "battery" in s["status"])
        status = shown["status"]
        self.assertIn(" m, y ", status["position"])
        self.assertIn("°", status["heading"])
        self.assertIn(" %", status["battery"])
        self.assertIn("linear velocity", status)
        self.assertFalse(shown["stale"])
        self.assertFalse(shown["simulated"])

        self.assertEqual(self.driver.execute_async_script(HIJACK), "refused")
        self.assertEqual(self.gateway.connections(), 1)

        # A button: the command reaches the bridge, and the bridge's response shows in the list.
        self.click_command("CAMERA_STREAM_START")
        started = row(self.answered("ui-1"), "ui-1")
        self.assertEqual(cell(started, 2), "CAMERA_STREAM_START")
        self.assertEqual(cell(started, 3), '{"fps":2}')
        self.assertIn('"camera_stream":true', cell(started, 6))
        # The robot's camera, its 320x240 test pattern, decoded by the browser.
        self.wait_page("a camera frame", lambda s: s["frame_width"] == 320 and not s["stream_stopped"])

        # What a device sends back is text on the page, never markup.
        markup = '<img src="x" onerror="window.injected = 1"><b class="injected">bold</b>'
        self.driver.execute_script("arguments[0].value = arguments[1]", self.part('form[data-command="ECHO"] input'),
                                   markup)
        self.click_command("ECHO")
        echoed = self.answered("ui-2")
        self.assertIn("onerror", cell(row(echoed, "ui-2"), 6))
        self.assertEqual(echoed["injected"], 0)

        # A command that makes the bridge ask the Gateway for a service: the request and its answer.
        self.click_command("GO_TO_LOCATION")
        served = self.wait_page("the service request", lambda s: row(s, "ui-3") and cell(row(s, "ui-3"), 4) == "completed"
                                and s["services"])
        self.assertEqual(served["services"][0][2], "get_location")
        self.assertEqual(served["services"][0][3], '{"location":"kitchen"}')
        self.assertEqual(served["services"][0][5], '{"status":"ok"}')

        # The path: the robot drives and turns, and its positions are drawn.
        before = self.state()["trail_points"]
        self.click_command("MOVE")
        self.answered("ui-4", "completed")
        self.click_command("TURN")
        self.answered("ui-5", "completed")
        self.click_command("MOVE")
        moved = self.answered("ui-6", "completed")
        self.wait_page("the path after the motions", lambda s: s["trail_points"] >= before + 5)
        self.assertIn("path of the last", moved["trail_note"])
        self.assertGreater(self.driver.execute_script(PATH_PIXELS, CARD), 50)
        self.screenshot("gateway_web_page_trail.png", self.part("figure.path"))

        # STOP, answered by the robot's skills: nothing was moving.
        self.click("button.stop")
        stopped = row(self.answered("ui-7", "ok"), "ui-7")
        self.assertEqual(cell(stopped, 2), "STOP")
        self.assertEqual(cell(stopped, 3), '—')

        # A command typed in: its type and parameters go out as written.
        typed = self.part(".free-form")
        for name, value in (("command_type", "WAIT"), ("params", '{"seconds": 0.2, "note": "typed in"}')):
            field = typed.find_element(By.NAME, name)
            field.clear()
            field.send_keys(value)
        self.click(".free-form button")
        waited = row(self.answered("ui-8"), "ui-8")
        self.assertEqual(cell(waited, 2), "WAIT")
        self.assertEqual(cell(waited, 3), '{"seconds":0.2,"note":"typed in"}')
        self.screenshot("gateway_web_page_command.png", self.driver.find_element(By.CSS_SELECTOR, CARD))
        # What the page will not send: said at once, nothing goes out.
        for command_type, params, said in (("WAIT", "[1, 2]", "must be a JSON object"),
                                           ("WAIT", "{seconds: 1}", "are not JSON"),
                                           ("wait; rm", "{}", "capital letters")):
            typed.find_element(By.NAME, "command_type").clear()
            typed.find_element(By.NAME, "command_type").send_keys(command_type)
            typed.find_element(By.NAME, "params").clear()
            typed.find_element(By.NAME, "params").send_keys(params)
            self.click(".free-form button")
            self.wait_page(f"the refusal of {params}", lambda s, said=said: said in s["reply"], 5)
        self.assertEqual(len(self.state()["commands"]), 8)

        # The stream stops: the last frame stays, marked as such.
        self.click_command("CAMERA_STREAM_STOP")
        self.answered("ui-9")
        self.wait_page("the stopped stream", lambda s: s["stream_stopped"] and s["frame_width"] == 320)

        # The robot goes away: the bridge's status turns stale, and the page says so.
        self.robot.stop()
        self.wait_page("the stale badge", lambda s: s["stale"] and s["status"].get("stale") == "yes")
        self.driver.execute_script("window.scrollTo(0, 0)")
        self.screenshot("gateway_web_page.png")

        # A phone's width: nothing wider than the screen, the controls there to use.
        self.driver.set_window_size(390, 1600)
        narrow = wait_for(lambda: self.driver.execute_script(
            "return document.documentElement.clientWidth <= 400 ? [document.documentElement.clientWidth,"
            " document.documentElement.scrollWidth] : null"), "the narrow window", 10)
        self.assertLessEqual(narrow[1], narrow[0], "the page scrolls sideways at 390 px")
        for selector in ("button.stop", ".free-form button", 'form[data-command="CAMERA_STREAM_START"] button',
                         "canvas.trail", ".commands tbody tr"):
            box = self.driver.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.left, r.right];",
                                             self.part(selector))
            self.assertGreaterEqual(box[0], 0, selector)
            self.assertLessEqual(box[1], narrow[0], selector)
        self.wait_page("the path redrawn at the narrow width", lambda s: s["trail_points"] > 0)
        # The whole page in one picture: a window as tall as the page.
        height = self.driver.execute_script("return document.documentElement.scrollHeight")
        self.driver.set_window_size(390, min(height + 100, 8000))
        self.driver.execute_script("window.scrollTo(0, 0)")
        self.screenshot("gateway_web_page_narrow.png")

        self.driver.quit()
        self.driver = None
        self.assertEqual(self.gateway.stop(), 0, "the test Gateway's exit status")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("gateway", "bridge", "robot-sim", "skills", "out-dir"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--domain", type=int, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
