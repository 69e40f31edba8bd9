#!/usr/bin/python3
"""Drives and watches the demo's windows over AT-SPI, as a person at the screen would.

    ui.py press APP ROLE NAME          press the first ROLE named NAME in application APP
    ui.py click APP ROLE NAME          click the middle of that element with the pointer
    ui.py key KEY...                   press and release keys (X key names: Down, Return)
    ui.py type APP WINDOW [BUTTON]     put the line read from standard input into the password
                                       field of WINDOW and press its BUTTON (default "Continue")
    ui.py wait APP TEXT [SECONDS]      wait until some element of APP shows TEXT in its name
    ui.py watch APP                    print "<epoch seconds> filled ..." when text is put into
                                       a password field of APP, "<epoch seconds> shown ..." for
                                       its other window and focus events, until killed
    ui.py dump APP                     print APP's tree of elements (to find a name)
    ui.py screenshot FILE              save the whole screen as a PNG

Exits 1 with a message on standard error when the element is not found in time.
"""
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

LIMIT = 20.0
# The per-interface getters are what this libatspi offers; their deprecation is no concern here.
warnings.simplefilter("ignore", DeprecationWarning)


def fail(message):
    print("ui.py: " + message, file=sys.stderr)
    sys.exit(1)


def applications(name):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is not None and app.get_name() == name:
            yield app


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except GLib.Error:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except GLib.Error:
        return False


def find(app_name, match, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for app in applications(app_name):
            for node in walk(app):
                try:
                    if match(node):
                        return node
                except GLib.Error:
                    pass
        time.sleep(0.1)
    return None


def do_action(node, preferred):
    action = node.get_action_iface()
    if action is None:
        fail("%s has no actions" % node.get_name())
    names = [action.get_action_name(i) for i in range(action.get_n_actions())]
    for wanted in preferred:
        if wanted in names:
            action.do_action(names.index(wanted))
            return
    action.do_action(0)


def press(app, role, name):
    do_action(named(app, role, name), ["Press", "press", "click", "Toggle"])


def named(app, role, name):
    # A kind of role: "push-button" also finds a push button with a menu.
    wanted = role.replace("-", " ")
    node = find(app, lambda n: wanted in n.get_role_name() and n.get_name() == name
                and showing(n))
    if node is None:
        fail("no %s %r in %s" % (role, name, app))
    return node


def click(app, role, name):
    # Through the pointer, as a person would.
    box = named(app, role, name).get_extents(Atspi.CoordType.SCREEN)
    if not Atspi.generate_mouse_event(box.x + box.width // 2, box.y + box.height // 2, "b1c"):
        fail("cannot click %r" % name)


def keys(names):
    for name in names:
        symbol = keysym(name)
        Atspi.generate_keyboard_event(symbol, None, Atspi.KeySynthType.SYM)
        time.sleep(0.15)


def keysym(name):
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    symbol = Gdk.keyval_from_name(name)
    if symbol in (0, 0xFFFFFF):
        fail("no key named %r" % name)
    return symbol


def type_password(app, window, text, button="Continue"):
    frame = find(app, lambda n: n.get_name() == window and showing(n))
    if frame is None:
        fail("no window %r in %s" % (window, app))
    deadline = time.monotonic() + LIMIT
    field = None
    while field is None and time.monotonic() < deadline:
        field = next((n for n in walk(frame)
                      if n.get_role() == Atspi.Role.PASSWORD_TEXT and showing(n)), None)
        if field is None:
            time.sleep(0.1)
    if field is None:
        fail("no password field in %r" % window)
    editable = field.get_editable_text_iface()
    if editable is None or not editable.set_text_contents(text):
        fail("cannot set the password field of %r" % window)
    press(app, "push-button", button)


def wait(app, text, limit):
    node = find(app, lambda n: text in (n.get_name() or "") and showing(n), limit)
    if node is None:
        fail("%s never showed %r" % (app, text))
    print(node.get_name())


def program_of(node):
    # A program that has just started may not be known to this process yet: its first events
    # (those that matter for timing) come without their application, so ask the kernel.
    app = node.get_application()
    if app is not None and app.get_name():
        return app.get_name()
    try:
        with open("/proc/%d/comm" % node.get_process_id()) as comm:
            return comm.read().strip()
    except (OSError, GLib.Error):
        return None


def watch(app_name):
    # Event times are taken when the event arrives here, on the accessibility bus.
    def on_event(event):
        try:
            source = event.source
            if program_of(source) != app_name:
                return
            # The first event of a new dialog is the focus entering its field as it appears.
            kind = "shown"
            if (event.type.startswith("object:text-changed")
                    and source.get_role() == Atspi.Role.PASSWORD_TEXT):
                kind = "filled"
            print("%.6f %s %s %s %r" % (time.time(), kind, event.type,
                                        source.get_role_name(), source.get_name()), flush=True)
        except GLib.Error:
            pass

    listener = Atspi.EventListener.new(on_event)
    for kind in ("window:", "object:state-changed:showing", "object:state-changed:visible",
                 "object:children-changed", "object:text-changed:insert", "focus:",
                 "object:state-changed:focused"):
        listener.register(kind)
    print("%.6f watching" % time.time(), flush=True)
    Atspi.event_main()


def dump(app_name):
    for app in applications(app_name):
        for node in walk(app):
            try:
                print("%s %r%s" % (node.get_role_name(), node.get_name(),
                                   " (showing)" if showing(node) else ""))
            except GLib.Error:
                pass


def screenshot(path):
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    if pixbuf is None:
        fail("cannot grab the screen")
    pixbuf.savev(path, "png", [], [])


def main(argv):
    if len(argv) < 2:
        fail(__doc__)
    command, args = argv[1], argv[2:]
    if command == "press" and len(args) == 3:
        press(*args)
    elif command == "click" and len(args) == 3:
        click(*args)
    elif command == "key" and args:
        keys(args)
    elif command == "type" and len(args) in (2, 3):
        type_password(*args[:2], sys.stdin.readline().rstrip("\n"), *args[2:])
    elif command == "wait" and len(args) in (2, 3):
        wait(args[0], args[1], float(args[2]) if len(args) == 3 else LIMIT)
    elif command == "watch" and len(args) == 1:
        watch(args[0])
    elif command == "dump" and len(args) == 1:
        dump(args[0])
    elif command == "screenshot" and len(args) == 1:
        screenshot(args[0])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
