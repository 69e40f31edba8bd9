#!/usr/bin/python3
"""A small GTK 3 dialog shaped like an administrator password prompt, for the real-desktop tests.

Usage: admin_prompt_dialog.py FULL_NAME
Shows a label with FULL_NAME, one password field, Cancel and OK (the default). Prints the
password to standard output when OK is pressed and exits 0; exits 1 on Cancel.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def main():
    dialog = Gtk.Dialog(title="Authentication Required")
    dialog.add_button("_Cancel", Gtk.ResponseType.CANCEL)
    ok = dialog.add_button("_OK", Gtk.ResponseType.OK)
    ok.set_can_default(True)
    ok.grab_default()
    box = dialog.get_content_area()
    box.add(Gtk.Label(label="Authentication is required to change the system settings."))
    box.add(Gtk.Label(label=sys.argv[1]))
    box.add(Gtk.Label(label="Password:"))
    entry = Gtk.Entry()
    entry.set_visibility(False)
    entry.set_activates_default(True)
    box.add(entry)
    dialog.show_all()
    response = dialog.run()
    if response == Gtk.ResponseType.OK:
        print(entry.get_text(), flush=True)
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
