#!/usr/bin/python3
"""A small GTK 3 dialog shaped like an administrator password prompt, for the real-desktop tests.

Usage: admin_prompt_dialog.py [--hidden-confirm] [FULL_NAME]
Shows a label with FULL_NAME (none without it, as a polkit agent's dialog for a single
administrator), one password field, Cancel and OK (the default). With --hidden-confirm it also
holds a second password field and its "Confirm:" label, hidden, as a keyring prompter keeps them
when it asks for no new password. Prints the password to standard output when OK is pressed (and
then the hidden field's text on a line of its own) and exits 0; exits 1 on Cancel.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def password_entry():
    entry = Gtk.Entry()
    entry.set_visibility(False)
    entry.set_activates_default(True)
    return entry


def main():
    args = sys.argv[1:]
    hidden_confirm = "--hidden-confirm" in args
    names = [arg for arg in args if arg != "--hidden-confirm"]
    dialog = Gtk.Dialog(title="Authentication Required")
    dialog.add_button("_Cancel", Gtk.ResponseType.CANCEL)
    ok = dialog.add_button("_OK", Gtk.ResponseType.OK)
    ok.set_can_default(True)
    ok.grab_default()
    box = dialog.get_content_area()
    box.add(Gtk.Label(label="Authentication is required to change the system settings."))
    if names:
        box.add(Gtk.Label(label=names[0]))
    box.add(Gtk.Label(label="Password:"))
    entry = password_entry()
    box.add(entry)
    hidden = []
    if hidden_confirm:
        hidden = [Gtk.Label(label="Confirm:"), password_entry()]
        for widget in hidden:
            box.add(widget)
    dialog.show_all()
    for widget in hidden:
        widget.hide()
    response = dialog.run()
    if response == Gtk.ResponseType.OK:
        print(entry.get_text(), flush=True)
        if hidden_confirm:
            print(hidden[1].get_text(), flush=True)
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
