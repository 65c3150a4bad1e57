"""The whole journey with the keyboard alone (key events through the X server, no pointer):
register, confirm through the service's outbox, download, hand-over to the desktop's opener.
Each step reads the focus back over the accessibility bus."""

import os

from a11y_lib import (Atspi, app, confirm_link, fail, fetch, find, focus_window, focused, key, one,
                      pump, run, service, shot, start_client, tree, type_text, wait_for, WORK)

EMAIL = "erika.keys@example.org"


def focus_name(root):
    f = focused(root)
    return None if f is None else (f["role"], f["name"])


def tab_ring(root, back=False):
    """The focus stops Tab (or Shift+Tab) visits from here until it comes round again."""
    start = focus_name(root)
    seen = [start]
    for _ in range(15):
        key("shift+Tab" if back else "Tab")
        now = focus_name(root)
        if now == start:
            return seen
        seen.append(now)
    fail("the focus never came round: %r" % seen)


def selected_entry(root):
    entries = one(tree(root), "combo box", "Country")["acc"].get_child_at_index(0)
    return [entries.get_child_at_index(i).get_name() for i in range(entries.get_child_count())
            if entries.get_child_at_index(i).get_state_set().contains(Atspi.StateType.SELECTED)]


def main():
    client = start_client()
    try:
        journey(client)
    finally:
        if client.poll() is None:
            client.kill()
        client.wait()


def journey(client):
    root = wait_for(30, "the client on the accessibility bus", lambda: app(client.pid))
    focus_window()
    wait_for(30, "the country entries",
             lambda: one(tree(root), "combo box", "Country")["acc"].get_child_at_index(0)
             .get_child_count() > 10)

    # Every control of the form in reading order, forwards and backwards.
    want = [("text", "First name"), ("text", "Last name"), ("text", "Email"),
            ("combo box", "Country"), ("link", "privacy policy"), ("push button", "Submit"),
            ("link", "web registration")]
    ring = tab_ring(root)
    if ring != want:
        fail("Tab order %r" % ring)
    back = tab_ring(root, back=True)
    if back != [want[0]] + list(reversed(want[1:])):
        fail("Shift+Tab order %r" % back)

    # Enter on a link opens its page through the desktop's opener.
    key("shift+Tab")  # web registration
    shot("keys-0-link-focused")
    key("Return")
    opened = os.path.join(WORK, "opened.txt")
    wait_for(10, "the web page handed to the opener",
             lambda: os.path.exists(opened) and "/fullversion/" in open(opened).read())
    os.remove(opened)
    key("Tab")  # round to the first field

    type_text("Erika")
    key("Tab")
    type_text("Keys")
    key("Tab")
    type_text(EMAIL)
    key("Tab")
    # Type-ahead, then the list: opened with Alt+Down, Escape closes it unchanged, Space opens
    # it again, Down and Enter choose the next entry.
    key("g")
    first = wait_for(5, "a country by type-ahead", lambda: selected_entry(root))
    key("alt+Down")
    wait_for(5, "the open list", lambda: focus_name(root) and focus_name(root)[0] == "list item")
    key("Down", "Escape")
    wait_for(5, "the focus back on the combo",
             lambda: focus_name(root) == ("combo box", "Country"))
    if selected_entry(root) != first:
        fail("Escape changed the choice to %r" % selected_entry(root))
    key("space")
    wait_for(5, "the open list", lambda: focus_name(root) and focus_name(root)[0] == "list item")
    key("Down", "Return")
    wait_for(5, "the focus back on the combo",
             lambda: focus_name(root) == ("combo box", "Country"))
    if selected_entry(root) == first or len(selected_entry(root)) != 1:
        fail("Down and Enter chose %r after %r" % (selected_entry(root), first))
    shot("keys-1-filled")

    key("Tab", "Tab")
    if focus_name(root) != ("push button", "Submit"):
        fail("two Tabs from the combo reach %r" % (focus_name(root),))
    key("space")  # Space presses the button

    # The waiting panel leaves the focus with the window; Tab reaches its button.
    wait_for(15, "the waiting state", lambda: find(tree(root), "push button", "Resend email"))
    key("Tab")
    wait_for(5, "Tab to reach Resend",
             lambda: focus_name(root) == ("push button", "Resend email"))
    ring = tab_ring(root)
    if ring != [("push button", "Resend email"), ("link", "Use a different email address")]:
        fail("Tab order while waiting %r" % ring)
    shot("keys-2-waiting")

    link = wait_for(15, "the confirmation e-mail", lambda: confirm_link(EMAIL))
    fetch(link, service()[1])

    # Within a poll (5 s) the client downloads, checks and opens the installer, then exits.
    wait_for(60, "the client to finish", lambda: client.poll() is not None)
    if client.returncode != 0:
        fail("the client exited with %d" % client.returncode)
    if not os.path.exists(opened):
        fail("the installer was not handed to the opener")
    target = open(opened).read().split("\n")[0]
    if not target.endswith("nomvariqVV.exe") or not os.path.isfile(target):
        fail("the opener got %r" % target)


run(main)
