"""What a screen reader receives over the accessibility bus from the real client, in the
register, waiting, download and manual states, and the events it announces."""

from a11y_lib import (Events, confirm_link, fail, find, focus_window, focused, fetch, key, one,
                      pump, run, service, shot, stalling_download_server, start_client, tree,
                      type_text, wait_for, app, dump)

EMAIL = "erika.reader@example.org"


def by_name(nodes, name):
    return [n for n in nodes if n["name"] == name]


def main():
    events = Events()  # listening before the client starts, so it sends its events at once
    url, stop = stalling_download_server()
    client = start_client({"BRAVUNO_DOWNLOAD_URL": url})
    try:
        check(events, client)
    finally:
        stop.set()
        client.kill()
        client.wait()


def check(events, client):
    root = wait_for(30, "the client on the accessibility bus", lambda: app(client.pid))
    focus_window()
    # The country list arrives from the service.
    wait_for(30, "the country entries",
             lambda: one(tree(root), "combo box", "Country")["acc"].get_child_at_index(0)
             .get_child_count() > 10)
    nodes = tree(root)
    shot("a11y-1-register")

    # ---- register state
    window = nodes[1]
    if window["name"] != "Orvanta Bravuno - Nomvariq":
        fail("window title %r" % window["name"])
    for cue in ("First name", "Last name", "Email"):
        f = one(nodes, "text", cue)
        if "editable" not in f["states"] or f["text"] != "":
            fail("field %s: %r" % (cue, f))
    combo = one(nodes, "combo box", "Country")
    entries = combo["acc"].get_child_at_index(0)
    if entries.get_role_name() != "list":
        fail("the combo's child is a %s" % entries.get_role_name())
    one(nodes, "push button", "Submit")
    one(nodes, "link", "privacy policy")
    one(nodes, "link", "web registration")
    if focused(root)["name"] != "First name":
        fail("the focus starts at %r" % focused(root)["name"])

    # Enter in an empty field submits: the error is announced without the focus moving.
    events.clear()
    key("Return")
    events.wait(10, "object:property-change:accessible-name", "label", "Please check your input")
    nodes = tree(root)
    msg = [n for n in find(nodes, "label") if n["name"] == "Please check your input"]
    if len(msg) != 1 or "first name" not in (msg[0]["text"] or "").lower():
        fail("the error box is not readable whole:\n" + dump(nodes))
    if not msg[0]["text"].startswith("Please check your input\n"):
        fail("the box's text begins %r" % msg[0]["text"][:40])
    shot("a11y-2-error")

    # Typing lands in the fields; their values reach the reader.
    type_text("Erika")
    key("Tab")
    type_text("Reader")
    key("Tab")
    type_text(EMAIL)
    key("Tab")
    events.clear()
    key("g")  # type-ahead in the country selector
    events.wait(5, "object:property-change:accessible-name", "combo box")
    events.wait(5, "object:selection-changed", "combo box")
    nodes = tree(root)
    if one(nodes, "text", "Email")["text"] != EMAIL:
        fail("the e-mail field reads %r" % one(nodes, "text", "Email")["text"])
    chosen = [entries.get_child_at_index(i) for i in range(entries.get_child_count())]
    chosen = [e.get_name() for e in chosen
              if e.get_state_set().contains(__import__("a11y_lib").Atspi.StateType.SELECTED)]
    if len(chosen) != 1 or not chosen[0].lower().startswith("g"):
        fail("the selected entry is %r" % chosen)
    # The list opens with Space and is a list with the entries; Down and Enter choose.
    key("space")
    wait_for(5, "the open list", lambda: [n for n in tree(root) if n["role"] == "list"
                                          and "focused" in n["states"] or n["role"] == "list item"
                                          and "focused" in n["states"]])
    key("Down", "Return")
    after = one(tree(root), "combo box", "Country")
    sel = [entries.get_child_at_index(i).get_name() for i in range(entries.get_child_count())
           if entries.get_child_at_index(i).get_state_set().contains(
               __import__("a11y_lib").Atspi.StateType.SELECTED)]
    if len(sel) != 1 or sel == chosen:
        fail("Down and Enter in the list chose %r after %r" % (sel, chosen))
    if "focused" not in after["states"]:
        fail("the focus did not return to the combo")
    shot("a11y-3-filled")

    # ---- waiting state
    events.clear()
    key("shift+Tab", "Return")
    events.wait(15, "object:property-change:accessible-name", "label",
                "Please confirm your email address")
    nodes = tree(root)
    box = one(nodes, "label", "Please confirm your email address")
    for part in (EMAIL, "1. Registration sent", "2. Click the confirmation link",
                 "No email yet?"):
        if part not in (box["text"] or ""):
            fail("the waiting box lacks %r: %r" % (part, box["text"]))
    one(nodes, "push button", "Resend email")
    one(nodes, "link", "Use a different email address")
    if find(nodes, "push button", "Submit"):
        fail("the hidden form is still in the tree")
    no_control_focused(root, "waiting")
    key("Tab")
    wait_for(5, "Tab to reach Resend", lambda: (focused(root) or {}).get("name") == "Resend email")
    shot("a11y-4-waiting")

    # ---- download state: confirmed through the outbox; the installer arrives in part
    link = wait_for(15, "the confirmation e-mail", lambda: confirm_link(EMAIL))
    fetch(link, service()[1])
    events.clear()
    bar = wait_for(20, "the progress bar", lambda: find(tree(root), "progress bar"))[0]
    try:
        wait_for(10, "progress", lambda: (one(tree(root), "progress bar")["value"] or 0) >= 300)
    except Exception:
        shot("a11y-5-download-stuck")
        fail("no progress:\n" + dump(tree(root)))
    events.wait(10, "object:property-change:accessible-value", "progress bar")
    nodes = tree(root)
    value = one(nodes, "progress bar")["value"]
    if not 300 <= value <= 370:
        fail("the progress bar reads %s of 1000 for a third" % value)
    labels = [n["name"] for n in find(nodes, "label")]
    if not any("%" in n or "KB" in n or "MB" in n for n in labels):
        fail("no progress text beside the bar: %r" % labels)
    cancel = one(nodes, "link", "Cancel")
    no_control_focused(root, "download")
    key("Tab")
    wait_for(5, "Tab to reach Cancel", lambda: (focused(root) or {}).get("name") == "Cancel")
    shot("a11y-5-download")

    # ---- manual state: cancelled with the keyboard
    events.clear()
    key("Return")
    wait_for(10, "the manual state", lambda: find(tree(root), "push button", "Continue"))
    nodes = tree(root)
    boxes = [n for n in find(nodes, "label") if n["text"] and "\n" in n["text"]]
    if len(boxes) != 1:
        fail("expected one message box in the manual state:\n" + dump(nodes))
    if not events.seen("object:property-change:accessible-name", "label", boxes[0]["name"]):
        fail("the manual state's message was not announced: %r" % events.items)
    one(nodes, "link", "Back to registration")
    no_control_focused(root, "manual")
    key("Tab")
    wait_for(5, "Tab to reach Continue", lambda: (focused(root) or {}).get("name") == "Continue")
    shot("a11y-6-manual")


def no_control_focused(root, state):
    """A new panel leaves the focus with the window, so a stray Enter or Space does nothing."""
    f = focused(root)
    if f is not None and f["role"] in ("push button", "link", "text", "combo box"):
        fail("the focus in the %s state is on %r" % (state, f["name"]))


run(main)
