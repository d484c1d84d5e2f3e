#!/usr/bin/python3
"""Reads and operates the demo's window through the desktop's accessibility bus, as a screen
reader would: the install form's tree (roles, names, states), the check box toggled and the
buttons pressed through their actions, the install screen's tree, and the error screen closed.

Usage: atspi_client.py APPLICATION_NAME
Prints one JSON object per line ({"step": ..., ...}); exits 0 when every step could be made,
1 otherwise (the reason in a {"step": "failed"} line)."""

import json
import sys

import pyatspi
from gi.repository import GLib

APPLICATION = sys.argv[1]
TIMEOUT_MS = 30000

events = []


def on_event(event):
    events.append(event)


def wait_for(predicate, what):
    """Runs the main loop until predicate() holds; it is checked after every event."""
    if predicate():
        return True
    loop = GLib.MainLoop()
    result = {"ok": False}

    def check(event):
        if predicate():
            result["ok"] = True
            loop.quit()

    def give_up():
        loop.quit()
        return False

    pyatspi.Registry.registerEventListener(check, "object", "window", "focus")
    source = GLib.timeout_add(TIMEOUT_MS, give_up)
    loop.run()
    GLib.source_remove(source) if result["ok"] else None
    pyatspi.Registry.deregisterEventListener(check, "object", "window", "focus")
    if not result["ok"]:
        fail("timed out waiting for " + what)
    return True


def fail(reason):
    print(json.dumps({"step": "failed", "reason": reason}), flush=True)
    sys.exit(1)


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == APPLICATION:
            return app
    return None


def window():
    app = application()
    if app is None or app.childCount == 0:
        return None
    return app.getChildAtIndex(0)


def states(acc):
    return sorted(int(s) for s in acc.getState().getStates())


def dump(acc):
    node = {"role": int(acc.getRole()), "role_name": acc.getRoleName(), "name": acc.name, "states": states(acc)}
    try:
        action = acc.queryAction()
        node["actions"] = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        pass
    try:
        text = acc.queryText()
        node["text"] = text.getText(0, -1)
    except NotImplementedError:
        pass
    children = [acc.getChildAtIndex(i) for i in range(acc.childCount)]
    if children:
        node["children"] = [dump(c) for c in children if c is not None]
    return node


def find(acc, role, name, last=False):
    found = None
    for i in range(acc.childCount):
        c = acc.getChildAtIndex(i)
        if c is None:
            continue
        if int(c.getRole()) == role and c.name == name:
            found = c
            if not last:
                return c
        deeper = find(c, role, name, last)
        if deeper is not None:
            found = deeper
            if not last:
                return deeper
    return found


def window_named_by(child_name, role):
    def check():
        w = window()
        return w is not None and find(w, role, child_name) is not None
    return check


def main():
    pyatspi.Registry.registerEventListener(on_event, "object", "window", "focus")
    wait_for(lambda: window() is not None and find(window(), pyatspi.ROLE_CHECK_BOX,
                                                   "Launch Tessaline when you start your computer") is not None,
             "the install form")
    frame = window()
    print(json.dumps({"step": "splash", "tree": dump(frame)}), flush=True)

    install = find(frame, pyatspi.ROLE_PUSH_BUTTON, "Continue")
    # The install button is disabled (not enough space): its action is refused.
    refused = install.queryAction().doAction(0)
    print(json.dumps({"step": "install_refused", "result": bool(refused), "states": states(install)}), flush=True)

    box = find(frame, pyatspi.ROLE_CHECK_BOX, "Launch Tessaline when you start your computer")
    toggled = box.queryAction().doAction(0)
    wait_for(lambda: int(pyatspi.STATE_CHECKED) not in states(box), "the check box to be cleared")
    print(json.dumps({"step": "toggled", "result": bool(toggled), "states": states(box)}), flush=True)

    # Another folder through the change link; the agent accepts it and the button is enabled.
    change = find(frame, pyatspi.ROLE_LINK, "Change")
    clicked = change.queryAction().doAction(0)
    wait_for(lambda: int(pyatspi.STATE_ENABLED) in states(install), "the install button to be enabled")
    # The form with its new location is announced again, as a window of its own.
    frame = window()
    print(json.dumps({"step": "enabled", "result": bool(clicked), "states": states(install),
                      "location": find(frame, pyatspi.ROLE_LABEL, "/tmp/Tessaline") is not None,
                      "tree": dump(frame)}), flush=True)

    pressed = install.queryAction().doAction(0)
    wait_for(window_named_by("Cancel", pyatspi.ROLE_PUSH_BUTTON), "the install screen")
    print(json.dumps({"step": "install", "result": bool(pressed), "tree": dump(window())}), flush=True)

    wait_for(lambda: window() is not None and find(window(), pyatspi.ROLE_LINK, "More help: HVZTSLAGT000009D0")
             is not None, "the error screen")
    frame = window()
    close = find(frame, pyatspi.ROLE_PUSH_BUTTON, "Close", last=True)
    print(json.dumps({"step": "error", "tree": dump(frame)}), flush=True)
    closed = close.queryAction().doAction(0)
    print(json.dumps({"step": "closed", "result": bool(closed)}), flush=True)


if __name__ == "__main__":
    main()
