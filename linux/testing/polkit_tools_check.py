#!/usr/bin/python3
"""Shows that the harness's polkit works with polkit's own tools: pkttyagent as the session's agent
and pkcheck as the requester, once with the right password (authorized) and once with a wrong one
(not authorized). Run it inside the harness:

    linux/testing/polkit_harness.py -- linux/testing/polkit_tools_check.py
"""

import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time


def read_until(fd, marker, seconds=10):
    seen = b''
    give_up = time.monotonic() + seconds
    while marker not in seen:
        left = give_up - time.monotonic()
        if left <= 0:
            raise RuntimeError('no %r from pkttyagent; it wrote %r' % (marker, seen))
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError('pkttyagent ended; it wrote %r' % seen)
            seen += chunk
    return seen


def wait_for_echo_off(fd, seconds=10):
    give_up = time.monotonic() + seconds
    while termios.tcgetattr(fd)[3] & termios.ECHO:
        if time.monotonic() > give_up:
            raise RuntimeError('pkttyagent never switched echo off')
        time.sleep(0.005)


def attempt(answer):
    """True when pkcheck says authorized after pkttyagent answered with `answer`."""
    # The requester waits until the agent for its process is registered.
    check = subprocess.Popen(['sh', '-c', 'read go; exec pkcheck --allow-user-interaction '
                              '--action-id ' + os.environ['NORVANTA_POLKIT_ACTION'] +
                              ' --process $$'], stdin=subprocess.PIPE)
    ready_read, ready_write = os.pipe()
    os.set_inheritable(ready_write, True)
    agent, terminal = pty.fork()
    if agent == 0:
        os.execv('/usr/bin/pkttyagent', ['pkttyagent', '--process', str(check.pid),
                                          '--notify-fd', str(ready_write)])
    os.close(ready_write)
    try:
        # pkttyagent closes the descriptor once it is registered.
        select.select([ready_read], [], [], 10)
        os.read(ready_read, 1)
        started = time.monotonic()
        check.stdin.write(b'go\n')
        check.stdin.close()
        prompt = read_until(terminal, b'Password:')
        if os.environ['NORVANTA_POLKIT_ACTION'].encode() not in prompt:
            raise RuntimeError('the prompt does not name the action: %r' % prompt)
        # pkttyagent switches echo off with a flush of what was typed ahead: answer only once
        # it has (the pty's settings are the terminal's), or the answer is thrown away.
        wait_for_echo_off(terminal)
        os.write(terminal, answer.encode() + b'\n')
        status = check.wait(30)
        print('pkcheck ended %d after %.0f ms' % (status, (time.monotonic() - started) * 1000))
        return status == 0
    finally:
        os.kill(agent, signal.SIGTERM)
        os.waitpid(agent, 0)
        os.close(terminal)
        os.close(ready_read)


def main():
    with open(os.environ['NORVANTA_POLKIT_PASSWORD_FILE']) as f:
        password = f.read()
    right = attempt(password)
    wrong = attempt(password + 'x')
    print('right password: %s; wrong password: %s' % ('authorized' if right else 'not authorized',
                                                     'authorized' if wrong else 'not authorized'))
    return 0 if right and not wrong else 1


if __name__ == '__main__':
    sys.exit(main())
