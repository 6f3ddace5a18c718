"""The real program against the fake cloud service, driven through the accessibility bus.

Run inside a private session bus with an X server on DISPLAY (see cloud_test.sh):
    cloud_e2e.py <program> <fake_cloud> <catalogue directory> <scenario> <work directory>
Each program gets a fresh home and QUIBBET_CLOUD_URL pointing at the fake on 127.0.0.1.
"""

import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import pyatspi

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_walk import expect_all_named, fail, find_all, named, press, showing, wait_for  # noqa: E402

PASSWORD = "Quibbet-e2e-9!"


class FakeCloud:
    """fake_cloud as a child process; its state is read and scripted under /_fake/."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.proc.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "port":
            fail("fake_cloud did not start: %r" % line)
        self.url = "http://127.0.0.1:%s" % line[1]

    def call(self, method, path, body=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        request = urllib.request.Request(self.url + "/_fake" + path, data=data, method=method)
        with urllib.request.urlopen(request, timeout=10) as answer:
            text = answer.read()
        return json.loads(text) if text else None

    def user_id(self, email):
        return self.call("GET", "/users?email=" + urllib.parse.quote(email))["id"]

    def items(self, email, kind):
        return self.call("GET", "/items?user=%d&kind=%s" % (self.user_id(email), kind))

    def code(self, email):
        return self.call("GET", "/code?email=" + urllib.parse.quote(email))["code"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


RUNNING = []
# A program that dies by one of these signals makes the scenario end with CRASHED, which the
# launcher retries once: Qt 6.4's accessibility bridge now and then reads a widget that is being
# deleted while a client walks the tree.
CRASHES = (-11, -6)
CRASHED = 3
CATALOGUE_PATH = []


class Program:
    """One start of the real program with its own home, found on the bus by its process id."""

    def __init__(self, binary, texts, language, home, cloud_url):
        self.texts = texts
        self.home = home
        self.app = None
        env = dict(os.environ)
        env.update({
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "LANGUAGE": language,
            "LANG": "C.UTF-8",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "QUIBBET_CLOUD_URL": cloud_url,
        })
        # Ended by SIGTERM in the middle of its work: leaks at exit are the unit tests' to find.
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        self.log = open(home.rstrip(os.sep) + ".log", "wb")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.log.close()
        RUNNING.append(self)
        self.app = wait_for("the program on the accessibility bus", self.find_app)

    def find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == "quibbet" and app.get_process_id() == self.proc.pid:
                return app
        return None

    def log_text(self):
        with open(self.log.name, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, quiet=False):
        if self in RUNNING:
            RUNNING.remove(self)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.returncode not in (0, -15):
            print(self.log_text()[-4000:], flush=True)
            if quiet:
                print("the program %d ended with %s" % (self.proc.pid, self.proc.returncode), flush=True)
            elif self.proc.returncode in CRASHES:
                print("FAIL: the program %d crashed (%s)" % (self.proc.pid, self.proc.returncode), flush=True)
                sys.exit(CRASHED)
            else:
                fail("the program %d ended with %s" % (self.proc.pid, self.proc.returncode))

    # -- finding and pressing --
    def t(self, key):
        return self.texts[key]

    def find(self, role, name, root=None, what=None, timeout=30):
        return wait_for(what or name, lambda: named(root or self.app, role, name), timeout)

    def button(self, name, root=None, timeout=30):
        return self.find(pyatspi.ROLE_PUSH_BUTTON, name, root, "the button " + name, timeout)

    def press(self, name, root=None):
        button = self.button(name, root)
        wait_for("the button %s enabled" % name, lambda: button.getState().contains(pyatspi.STATE_ENABLED))
        press(button)

    def dialog(self, name):
        return self.find(pyatspi.ROLE_DIALOG, name, what="the dialog " + name)

    def gone(self, what, find, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if not find():
                    return
            except Exception:
                pass
            time.sleep(0.2)
        fail("still there: " + what)

    def text_shown(self, text, root=None):
        return find_all(root or self.app, lambda n: n is not None and showing(n) and text in (n.name or ""))


    def named_like(self, role, prefix, root=None):
        matches = find_all(root or self.app, lambda n: n is not None and n.getRole() == role and showing(n)
                           and (n.name or "").startswith(prefix))
        return matches[0] if matches else None

    def save_button(self, root=None):
        """The editor's button "Save to <group>", in any language's word order."""
        before, _, after = self.t("saveToGroup").partition("{group}")
        return wait_for("the save button", lambda: next(iter(find_all(root or self.app, lambda n: n is not None
                        and n.getRole() == pyatspi.ROLE_PUSH_BUTTON and showing(n) and len(n.name) > len(before + after)
                        and n.name.startswith(before) and n.name.endswith(after))), None))

    def set_text(self, field, text):
        field.queryEditableText().setTextContents(text)

    def field(self, name, root=None):
        return self.find(pyatspi.ROLE_TEXT, name, root, "the field " + name)

    # -- what a user does --
    def sign_up(self, cloud, email, check=lambda root, where: None):
        """Signs up through the sign-in dialog; `check` looks at each of its stages."""
        self.open_section("settings")
        self.press(self.t("signIn"))
        dialog = self.dialog(self.t("signInTitle"))
        check(dialog, "the sign-in dialog")
        self.press(self.t("signUp"), dialog)
        self.button(self.t("authSendCode"), dialog)
        check(dialog, "the sign-up form")
        self.set_text(self.field(self.t("email"), dialog), email)
        self.set_text(self.find(pyatspi.ROLE_PASSWORD_TEXT, self.t("password"), dialog), PASSWORD)
        terms = wait_for("the terms box", lambda: find_all(dialog, lambda n: n is not None and showing(n)
                                                          and n.getRole() == pyatspi.ROLE_CHECK_BOX))[0]
        press_any(terms)
        self.press(self.t("authSendCode"), dialog)
        code_field = self.field(self.t("authVerificationCode"), dialog)
        check(dialog, "the sign-up form with its code field")
        code = wait_for("the code the fake sent", lambda: cloud.code(email))
        self.set_text(code_field, code)
        self.press(self.t("authRegister"), dialog)
        self.gone("the sign-up dialog", lambda: named(self.app, pyatspi.ROLE_DIALOG, self.t("signInTitle")))

    def sign_in(self, email):
        self.open_section("settings")
        self.press(self.t("signIn"))
        dialog = self.dialog(self.t("signInTitle"))
        self.set_text(self.field(self.t("email"), dialog), email)
        self.set_text(self.find(pyatspi.ROLE_PASSWORD_TEXT, self.t("password"), dialog), PASSWORD)
        press(wait_for("the sign-in button", lambda: [b for b in find_all(dialog, lambda n: n is not None and showing(n)
                       and n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == self.t("signIn"))][-1]))
        self.gone("the sign-in dialog", lambda: named(self.app, pyatspi.ROLE_DIALOG, self.t("signInTitle")))

    def open_section(self, key):
        self.press(self.t(key))

    def add_card(self, front, back):
        self.open_section("cardsManagement")
        editor = self.find(pyatspi.ROLE_TEXT, self.t("fastPasteHint"), what="the card editor")
        self.set_text(editor, front + "\n" + back)
        wait_for("the typed card", lambda: editor.queryText().getText(0, -1) == front + "\n" + back)
        save = self.save_button()
        wait_for("the save button enabled", lambda: save.getState().contains(pyatspi.STATE_ENABLED))
        press(save)
        # The editor empties once the card is stored.
        wait_for("the stored card", lambda: not self.find(pyatspi.ROLE_TEXT, self.t("fastPasteHint"))
                 .queryText().getText(0, -1))

    def close(self, dialog):
        press(wait_for("the close button", lambda: [b for b in find_all(dialog, lambda n: n is not None and showing(n)
                       and n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == self.t("cancel"))][0]))
        self.gone("the dialog " + dialog.name, lambda: showing(dialog))

    def open_group(self, group="Default"):
        self.open_section("cardsManagement")
        self.press(group)
        return self.dialog(group)

    def fronts(self, dialog):
        return sorted(n.name for n in find_all(dialog, lambda n: n is not None and showing(n)
                                              and n.getRole() == pyatspi.ROLE_LIST_ITEM))

    def expect_fronts(self, fronts, what, group="Default"):
        """Waits until the group lists exactly these card fronts (reopening it to read it afresh)."""
        deadline = time.monotonic() + 30
        while True:
            dialog = self.open_group(group)
            time.sleep(0.5)
            shown = self.fronts(dialog)
            self.close(dialog)
            if shown == sorted(fronts):
                return
            if time.monotonic() > deadline:
                fail("%s: the group lists %s, not %s" % (what, shown, sorted(fronts)))
            time.sleep(1)

    def delete_all(self, group="Default"):
        dialog = self.open_group(group)
        self.press(self.t("selectGroupTooltip"), dialog)
        self.press(self.t("selectAll"), dialog)
        self.press(self.t("deleteSelected"), dialog)
        confirm = wait_for("the delete confirmation", lambda: self.named_like(pyatspi.ROLE_DIALOG, self.t("deleteSelected"))
                           if self.named_like(pyatspi.ROLE_DIALOG, self.t("deleteSelected")) != dialog else None)
        self.press(self.t("delete"), confirm)
        self.gone("the delete confirmation", lambda: showing(confirm))
        self.close(dialog)

    def rate_good(self):
        """Rates the card the Review section shows Good."""
        self.open_section("review")
        self.press(self.t("good"))

    def edit_card(self, front, new_front, new_back, group="Default"):
        dialog = self.open_group(group)
        click(self.find(pyatspi.ROLE_LIST_ITEM, front, dialog, "the card " + front))
        preview = self.dialog(self.t("preview"))
        self.press(self.t("edit"), preview)
        editor = self.dialog(self.t("edit"))
        self.set_text(self.find(pyatspi.ROLE_TEXT, self.t("fastPasteHint"), editor), new_front + "\n" + new_back)
        press(self.save_button(editor))
        self.gone("the edit dialog", lambda: showing(editor))
        # The preview stays open under the editor; dialogs lie over each other in the window.
        time.sleep(0.5)
        left = named(self.app, pyatspi.ROLE_DIALOG, self.t("preview"))
        if left:
            self.close(left)
        self.close(dialog)

    def delete_card(self, front, group="Default"):
        dialog = self.open_group(group)
        self.press(self.t("selectGroupTooltip"), dialog)
        # A click before the list is in selection mode would open the card instead.
        self.button(self.t("selectAll"), dialog)
        time.sleep(0.5)
        click(self.find(pyatspi.ROLE_LIST_ITEM, front, dialog, "the card " + front))
        self.press(self.t("deleteSelected"), dialog)
        confirm = wait_for("the delete confirmation", lambda: self.named_like(pyatspi.ROLE_DIALOG, self.t("deleteSelected")))
        self.press(self.t("delete"), confirm)
        self.gone("the delete confirmation", lambda: showing(confirm))
        self.close(dialog)

    def review_logs(self, front):
        """The review logs the profile's database holds for the card with this front."""
        import glob
        import sqlite3
        found = 0
        for path in glob.glob(os.path.join(self.home, ".local", "share", "app.quibbet", "*", "quibbet.db")):
            if os.sep + "00000000" + os.sep in path:
                continue
            db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
            try:
                found += db.execute("SELECT COUNT(*) FROM cardsrecord r JOIN cards c ON c.id = r.card_id WHERE c.front = ?",
                                    (front,)).fetchone()[0]
            finally:
                db.close()
        return found

    def sync_button(self):
        prefixes = (self.t("syncedTime"), self.t("syncFailed"), self.t("syncStatusOffline"))
        return wait_for("the sync button", lambda: next(
            (b for p in prefixes for b in [self.named_like(pyatspi.ROLE_PUSH_BUTTON, p)] if b), None))

    def sync(self, cloud):
        """Presses the sync button in the header and waits for the run to end."""
        self.open_section("settings")
        button = self.sync_button()
        cloud.call("DELETE", "/log")
        press(button)
        # A run pulls the review logs and ends by asking for the account's status.
        def run_seen():
            paths = [r["path"] for r in cloud.call("GET", "/log")]
            return "/v1/cardsrecord" in paths and "/v1/u/substatus" in paths
        wait_for("the run's requests", run_seen, timeout=60)
        done = wait_for("the end of the run", lambda: self.named_like(pyatspi.ROLE_PUSH_BUTTON, self.t("syncedTime"))
                        or self.named_like(pyatspi.ROLE_PUSH_BUTTON, self.t("syncFailed")), timeout=60)
        if done.name.startswith(self.t("syncFailed")):
            fail("the sync failed: " + done.name)


def click(node):
    """A real left click in the middle of the node, for views that open an item on a click.
    With no window manager the program started last lies on top and takes every click."""
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    pyatspi.Registry.generateMouseEvent(box.x + box.width // 2, box.y + box.height // 2, pyatspi.MOUSE_B1C)


def press_any(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i).lower() in ("press", "toggle", "click", "activate"):
            action.doAction(i)
            return
    fail("no action on " + node.name)


def dump(node, depth=0, out=None):
    """The shown tree, for finding one's way while writing a scenario."""
    out = out if out is not None else []
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is None or not showing(child):
            continue
        out.append("%s%s %r" % ("  " * depth, child.getRoleName(), child.name))
        dump(child, depth + 1, out)
    return out


def fresh_home(work, name):
    home = os.path.join(work, name)
    os.makedirs(home)
    return home


def expect_address_logged(program, cloud):
    wait_for("the address in use in the log",
             lambda: "[ApiClientFactory] cloud service at " + cloud.url in program.log_text())


def wait_cards(cloud, email, fronts, what):
    """Until the fake holds exactly the live cards with these fronts."""
    def held():
        cards = cloud.items(email, "cards")
        live = sorted(c.get("front") for c in cards if not c.get("deleted_at") and not c.get("is_deleted"))
        return live == sorted(fronts)
    wait_for(what, held, timeout=60)


def scenario_sign_up_sync(binary, cloud, texts, work):
    email = "new.user@example.org"
    program = Program(binary, texts, "en", fresh_home(work, "home"), cloud.url)
    expect_address_logged(program, cloud)
    program.sign_up(cloud, email)
    # The header shows the account instead of the sign-in button.
    program.find(pyatspi.ROLE_PUSH_BUTTON, email, what="the account in the header")
    program.add_card("Capital of Peru?", "Lima")
    program.add_card("Capital of Chile?", "Santiago")
    program.sync(cloud)
    wait_cards(cloud, email, ["Capital of Peru?", "Capital of Chile?"], "the two cards on the service")
    program.press(texts["syncLogTitle"])
    log = program.dialog(texts["syncLogTitle"])
    # The manual run and its steps, newest last.
    def entries():
        return [n.name for n in find_all(log, lambda n: n is not None and n.getRole() == pyatspi.ROLE_LIST_ITEM)]
    wait_for("the manual run in the sync log", lambda: any("Sync started (reason=SyncReason.manual)" in e for e in entries()))
    for step in ("Upstream completed", "Downstream completed"):
        if not any(step in e for e in entries()):
            fail("the sync log lacks '%s': %s" % (step, entries()))
    program.stop()


def scenario_backup(binary, cloud, texts, work):
    email = "backup.user@example.org"
    fronts = ["Capital of Peru?", "Capital of Chile?"]
    program = Program(binary, texts, "en", fresh_home(work, "home"), cloud.url)
    program.sign_up(cloud, email)
    program.add_card(fronts[0], "Lima")
    program.add_card(fronts[1], "Santiago")
    program.sync(cloud)
    program.open_section("settings")
    program.press(texts["backupManagement"])
    services = program.dialog(texts["backupManagement"])
    program.press(texts["backupManualButton"], services)
    backups = wait_for("the backup on the service", lambda: cloud.items(email, "backups"), timeout=60)
    if len(backups) != 1:
        fail("the service holds %d backups after one Backup now" % len(backups))
    # The list shows it, with its import control.
    program.button(texts["backupImportButton"], services)
    program.close(services)

    program.delete_all()
    program.expect_fronts([], "after deleting every card")
    program.open_section("settings")
    program.press(texts["backupManagement"])
    services = program.dialog(texts["backupManagement"])
    program.press(texts["backupImportButton"], services)
    preview = program.dialog(texts["backupImportButton"])
    program.find(pyatspi.ROLE_LABEL, texts["dataHubCardsCount"].replace("{count}", "2"), preview, "the two cards in the preview")
    program.press(texts["dataHubConfirmImport"], preview)
    program.gone("the import preview", lambda: showing(preview))
    program.close(services)
    program.expect_fronts(fronts, "after importing the backup")


def scenario_sign_out_in(binary, cloud, texts, work):
    email = "returning.user@example.org"
    fronts = ["Capital of Peru?", "Capital of Chile?"]
    program = Program(binary, texts, "en", fresh_home(work, "home"), cloud.url)
    program.sign_up(cloud, email)
    program.add_card(fronts[0], "Lima")
    program.add_card(fronts[1], "Santiago")
    program.sync(cloud)
    wait_cards(cloud, email, fronts, "the two cards on the service")

    program.open_section("settings")
    program.press(email)
    profile = program.dialog(texts["profileTitle"])
    program.press(texts["profileLogoutButton"], profile)
    program.button(texts["signIn"])
    program.expect_fronts([], "the guest profile")

    program.sign_in(email)
    program.find(pyatspi.ROLE_PUSH_BUTTON, email, what="the account in the header")
    program.expect_fronts(fronts, "the account's cards after signing in again")


def scenario_inbox(binary, cloud, texts, work):
    email = "inbox.user@example.org"
    program = Program(binary, texts, "en", fresh_home(work, "home"), cloud.url)
    program.sign_up(cloud, email)
    now = int(time.time() * 1000)
    cloud.call("POST", "/notifications", {"id": 7, "ver": 1, "title": "Welcome aboard", "body": "Your **cards** are synced.",
                                          "actiontype": "NONE", "scheduled": now - 60000, "priority": 1})
    program.sync(cloud)
    program.open_section("settings")
    program.press(texts["inboxTitle"])
    # The title counts the unread notifications.
    inbox = wait_for("the inbox with one unread", lambda: program.named_like(pyatspi.ROLE_DIALOG, texts["inboxTitle"] + "(1)"))
    item = program.find(pyatspi.ROLE_LIST_ITEM, "Welcome aboard", inbox, "the scripted notification")
    click(item)
    detail = program.dialog("Welcome aboard")
    program.close(detail)
    # Opening it marked it read: the count is gone from the title.
    program.find(pyatspi.ROLE_DIALOG, texts["inboxTitle"], what="the inbox with nothing unread")
    if program.named_like(pyatspi.ROLE_DIALOG, texts["inboxTitle"] + "("):
        fail("the inbox still counts an unread notification")


def seed_rankings(cloud, nickname):
    """One ranking file for every day, month and year the program may ask for around now."""
    import datetime
    item = {"user_id": 4242, "nickname": nickname, "avatar_url": "", "newcards": 12, "recall": 0.93, "reviews": 345,
            "duration": 3600}
    today = datetime.datetime.now(datetime.timezone.utc).date()
    for offset in (-2, -1, 0, 1):
        day = today + datetime.timedelta(days=offset)
        for name, period in (("d" + day.isoformat(), "day"), ("m" + day.strftime("%Y-%m"), "month"),
                             ("y" + day.strftime("%Y"), "year")):
            body = {"date": name[1:], "period": period,
                    "rankings": {m: [item] for m in ("newcards", "recall", "reviews", "duration")}}
            cloud.call("PUT", "/ranking?name=%s.json" % name, raw=json.dumps(body).encode())


def scenario_ranking(binary, cloud, texts, work):
    email = "ranked.user@example.org"
    seed_rankings(cloud, "Ranked Rook")
    program = Program(binary, texts, "en", fresh_home(work, "home"), cloud.url)
    program.sign_up(cloud, email)
    program.open_section("statistics")
    program.press(texts["rankingTitle"])
    ranking = program.dialog(texts["rankingTitle"])
    # The fake's file for the day the program asks for is what it lists.
    wait_for("the seeded ranking", lambda: program.text_shown("Ranked Rook", ranking))

    def settings_sheet(enabled, nickname=None):
        program.press(texts["rankingSettings"], ranking)
        sheet = program.dialog(texts["rankingSettings"])
        switch = program.find(pyatspi.ROLE_CHECK_BOX, texts["rankingEnable"], sheet, "the ranking switch")
        if switch.getState().contains(pyatspi.STATE_CHECKED) != enabled:
            press_any(switch)
            wait_for("the switch moved", lambda: switch.getState().contains(pyatspi.STATE_CHECKED) == enabled)
        if nickname is not None:
            program.set_text(program.field(texts["rankingNickname"], sheet), nickname)
        program.press(texts["save"], sheet)
        program.gone("the ranking settings", lambda: showing(sheet))

    # Off: the dialog shows its disabled view instead of the lists.
    settings_sheet(False)
    wait_for("the disabled view", lambda: program.text_shown(texts["rankingDisabled"], ranking))
    if program.text_shown("Ranked Rook", ranking):
        fail("the ranking is still listed while switched off")
    # On again, under a new public name: the lists come back.
    settings_sheet(True, "Rook Two")
    wait_for("the ranking listed again", lambda: program.text_shown("Ranked Rook", ranking))
    program.press(texts["rankingSettings"], ranking)
    sheet = program.dialog(texts["rankingSettings"])
    field = program.field(texts["rankingNickname"], sheet)
    if field.queryText().getText(0, -1) != "Rook Two":
        fail("the nickname was not kept: " + field.queryText().getText(0, -1))


def scenario_two_devices(binary, cloud, texts, work):
    email = "two.devices@example.org"
    first = Program(binary, texts, "en", fresh_home(work, "first"), cloud.url)
    first.sign_up(cloud, email)
    first.add_card("Alpha", "first letter")
    first.add_card("Beta", "second letter")
    first.rate_good()
    # The card view draws its text, so which card was shown is read from the stored log.
    wait_for("the rating stored", lambda: first.review_logs("Alpha") + first.review_logs("Beta") == 1)
    rated = "Alpha" if first.review_logs("Alpha") == 1 else "Beta"
    other = "Beta" if rated == "Alpha" else "Alpha"
    first.sync(cloud)
    wait_for("the log on the service", lambda: len(cloud.items(email, "logs")) == 1)

    # Same account, another home: the card comes with its log.
    second = Program(binary, texts, "en", fresh_home(work, "second"), cloud.url)
    second.sign_in(email)
    second.sync(cloud)
    second.expect_fronts(["Alpha", "Beta"], "the second program after its sync")
    wait_for("the rated card's log in the second program", lambda: second.review_logs(rated) == 1)

    # An edit and a deletion in the second reach the first.
    second.edit_card(other, "Beta edited", "second letter, edited")
    second.delete_card(rated)
    second.expect_fronts(["Beta edited"], "the second program after its changes")
    second.sync(cloud)
    wait_cards(cloud, email, ["Beta edited"], "the second program's changes on the service")
    first.sync(cloud)
    first.expect_fronts(["Beta edited"], "the first program after the second's changes")

    # A deletion in the first reaches the second. Clicks land in the window on top, the
    # second's, so the first deletes through its buttons alone.
    first.delete_all()
    first.sync(cloud)
    wait_cards(cloud, email, [], "the first program's deletion on the service")
    second.sync(cloud)
    second.expect_fronts([], "the second program after the first's deletion")


def walk_cloud_dialogs(binary, cloud, texts, language, home):
    email = "walker.%s@example.org" % language
    seed_rankings(cloud, "Ranked Rook")
    program = Program(binary, texts, language, home, cloud.url)
    t = texts

    def shown(where, dialog):
        expect_all_named(dialog, "%s (%s)" % (where, language))
        program.close(dialog)

    program.sign_up(cloud, email, lambda root, where: expect_all_named(root, "%s (%s)" % (where, language)))
    program.add_card("Walk front", "Walk back")
    cloud.call("POST", "/notifications", {"id": 11, "title": "Walk", "body": "A note", "scheduled": int(time.time() * 1000) - 60000})
    program.sync(cloud)

    program.press(email)
    shown("the profile dialog", program.dialog(t["profileTitle"]))

    program.press(t["backupManagement"])
    services = program.dialog(t["backupManagement"])
    program.press(t["backupManualButton"], services)
    program.button(t["backupImportButton"], services, timeout=60)
    shown("the cloud services dialog with its backup list", services)

    program.press(t["syncLogTitle"])
    shown("the sync log", program.dialog(t["syncLogTitle"]))

    program.press(t["inboxTitle"])
    shown("the inbox", wait_for("the inbox", lambda: program.named_like(pyatspi.ROLE_DIALOG, t["inboxTitle"])))

    program.open_section("statistics")
    program.press(t["rankingTitle"])
    ranking = program.dialog(t["rankingTitle"])
    wait_for("the seeded ranking", lambda: program.text_shown("Ranked Rook", ranking))
    shown("the ranking dialog", ranking)

    program.open_section("cardsManagement")
    # The menu is a popup the accessibility tree does not list: it is driven by the keyboard,
    # as its rows are ordered (four imports, a divider, then CSV and package export).
    program.press(t["data"])
    time.sleep(0.5)
    for key in [0xff54] * 6 + [0xff0d]:  # Down six times, Return
        pyatspi.Registry.generateKeyboardEvent(key, None, pyatspi.KEY_SYM)
        time.sleep(0.1)
    shown("the data hub", program.dialog(t["dataHubExport"]))
    program.stop()


def scenario_walk(binary, cloud, texts, work):
    catalogues = os.path.dirname(CATALOGUE_PATH[0])
    for language in ("en", "ja"):
        with open(os.path.join(catalogues, language + ".json"), encoding="utf-8") as f:
            walk_cloud_dialogs(binary, cloud, json.load(f), language, fresh_home(work, "home-" + language))


def scenario_refused_address(binary, cloud, texts, work):
    """A refused address leaves the built-in one in use, said once in the log, and nothing is
    sent to the refused address's host (the fake's own address over plain http with a path)."""
    for i, value in enumerate(("http://example.org", "ftp://127.0.0.1/", "garbage", cloud.url + "/v2",
                               "http://127.0.0.1@example.org/")):
        program = Program(binary, texts, "en", fresh_home(work, "home%d" % i), value)
        wait_for("the address in use in the log", lambda: "[ApiClientFactory] cloud service at https://" in program.log_text())
        time.sleep(1)
        log = program.log_text()
        if log.count("QUIBBET_CLOUD_URL refused") != 1:
            fail("%s: expected one refusal line, the log has:\n%s" % (value, log))
        if "cloud service at " + value in log:
            fail("%s was taken" % value)
        # A guest's start sends nothing, so the built-in address is never reached from here.
        if "[HttpConnectionFactory]" in log:
            fail("a guest's start connected somewhere:\n" + log)
        program.stop()
    if cloud.call("GET", "/log"):
        fail("a refused address reached the fake: %s" % cloud.call("GET", "/log"))


SCENARIOS = {
    "RefusedAddress": scenario_refused_address,
    "AccessibilityWalk": scenario_walk,
    "TwoDevices": scenario_two_devices,
    "Ranking": scenario_ranking,
    "SignOutIn": scenario_sign_out_in,
    "Inbox": scenario_inbox,
    "Backup": scenario_backup,
    "SignUpSync": scenario_sign_up_sync,
}


def main():
    binary, fake_cloud, catalogues, scenario, work = sys.argv[1:6]
    CATALOGUE_PATH.append(os.path.join(catalogues, "en.json"))
    with open(os.path.join(catalogues, "en.json"), encoding="utf-8") as f:
        texts = json.load(f)
    cloud = FakeCloud(fake_cloud)
    try:
        SCENARIOS[scenario](binary, cloud, texts, work)
    except BaseException as e:
        if not isinstance(e, SystemExit):
            import traceback
            traceback.print_exc()
        crashed = any(program.proc.poll() in CRASHES for program in RUNNING)
        # What each program showed when the scenario broke off.
        for program in list(RUNNING):
            try:
                print("---- its log:\n" + program.log_text()[-3000:], flush=True)
                print("---- shown by the program %d:\n%s" % (program.proc.pid, "\n".join(dump(program.app))), flush=True)
            except Exception as e:
                print("(no tree: %s)" % e, flush=True)
            program.stop(quiet=True)
        if crashed:
            print("FAIL: a program crashed", flush=True)
            sys.exit(CRASHED)
        raise
    finally:
        for program in list(RUNNING):
            program.stop()
        cloud.stop()
    print("OK " + scenario, flush=True)


if __name__ == "__main__":
    main()
