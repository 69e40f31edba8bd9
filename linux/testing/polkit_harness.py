#!/usr/bin/python3
"""Runs one command beside a real polkitd on a private system bus, and leaves the machine as it was.

    polkit_harness.py [--user NAME] [--outside-session] [--log-dir DIR] -- COMMAND [ARG...]

Needs root (it mounts and makes a cgroup). Everything it changes is private to a mount namespace
of its own (`unshare --mount --propagation private`), except one cgroup, which it removes again:

- /run/dbus: a private system bus (dbus-daemon with our configuration) at the default socket
  path, so the setuid polkit-agent-helper-1, which clears its environment, reaches it too;
- /usr/share/polkit-1/actions and both rules folders: only the test action
  org.norvanta.test.admin (auth_admin everywhere) and a rule naming the test user as the
  administrator;
- /etc/pam.d: a copy of the system's with the service "polkit-1" on pam_matrix and a password
  file of this run (a random password, never reused);
- /run/systemd and a cgroup .../user-UID.slice/session-nv1.scope: what sd-login reads, so
  polkitd's session monitor knows the session nv1 of the test user; the command runs in it;
- org.freedesktop.login1: python3-dbusmock's logind with that session (also the user's display
  session), and GetSessionByPID answered from the caller's cgroup as logind does.

With --outside-session the command runs in .../user-UID.slice/app.scope instead, a cgroup of
the user outside any session (as a user service runs): logind then knows no session for it,
while polkitd takes the user's display session (nv1 too) for it.

The command runs as --user (default nobody: polkit never asks about uid 0, so requester and
agent must be someone else) with these variables:

    NORVANTA_POLKIT_HARNESS=1
    NORVANTA_POLKIT_ACTION        the test action
    NORVANTA_POLKIT_USER          the user name (the administrator identity of the rule)
    NORVANTA_POLKIT_UID
    NORVANTA_POLKIT_SESSION       the session id (the command runs in it unless --outside-session)
    NORVANTA_POLKIT_OUTSIDE_SESSION  1 with --outside-session, else 0
    NORVANTA_POLKIT_PASSWORD_FILE a file (readable by the user only) holding the password
    NORVANTA_POLKIT_HELPER        the real polkit-agent-helper-1
    NORVANTA_POLKIT_CONTROL       a FIFO: the line "restart-polkitd" restarts polkitd
    DBUS_SYSTEM_BUS_ADDRESS       the private system bus

The exit status is the command's; 77 means the harness cannot run here (not root, no unshare,
a program missing), with the reason on standard error. Every process started inside, the
command's children and helpers included, is stopped and reaped at the end, also on failure.
"""

import argparse
import ctypes
import os
import pwd
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
POLKITD = '/usr/lib/polkit-1/polkitd'
HELPER = '/usr/lib/polkit-1/polkit-agent-helper-1'
PAM_MATRIX_DIRS = ['/usr/lib/x86_64-linux-gnu/pam_wrapper', '/usr/lib/aarch64-linux-gnu/pam_wrapper',
                   '/usr/lib/pam_wrapper', '/usr/lib64/pam_wrapper']
ACTION = 'org.norvanta.test.admin'
SESSION = 'nv1'
SEAT = 'seat0'
SOCKET = '/run/dbus/system_bus_socket'
BUS_ADDRESS = 'unix:path=' + SOCKET
PYTHON = '/usr/bin/python3'
PR_SET_PDEATHSIG = 1


def note(text):
    print('polkit-harness: ' + text, file=sys.stderr, flush=True)


def skip(reason):
    note('cannot run here: ' + reason)
    sys.exit(SKIP)


def cgroup2_root():
    """The mount point of the unified cgroup hierarchy, the one sd-login reads a process's unit from."""
    with open('/proc/self/mounts') as mounts:
        points = [line.split()[1] for line in mounts if line.split()[2] == 'cgroup2']
    for preferred in ('/sys/fs/cgroup', '/sys/fs/cgroup/unified'):
        if preferred in points:
            return preferred
    return points[0] if points else None


def pam_matrix():
    for folder in PAM_MATRIX_DIRS:
        path = os.path.join(folder, 'pam_matrix.so')
        if os.path.exists(path):
            return path
    return None


# ---- outside the namespace ----------------------------------------------------------------------

def remove_cgroup(top):
    """Kills whatever still runs below `top` and removes the folders, deepest first."""
    if not os.path.isdir(top):
        return
    try:
        with open(os.path.join(top, 'cgroup.kill'), 'w') as kill:
            kill.write('1')
    except OSError:
        pass
    give_up = time.monotonic() + 10
    for folder, _, _ in sorted(os.walk(top), key=lambda entry: -entry[0].count('/')):
        while True:
            try:
                os.rmdir(folder)
                break
            except OSError:
                if time.monotonic() > give_up:
                    note('cgroup %s still busy; left behind' % folder)
                    return
                time.sleep(0.02)


def outside(args):
    if os.geteuid() != 0:
        skip('needs root (it mounts private folders over system paths in its own namespace)')
    for program in (POLKITD, HELPER, '/usr/bin/dbus-daemon', '/usr/bin/unshare', PYTHON):
        if not os.path.exists(program):
            skip('%s is missing (scripts/bootstrap.sh installs it)' % program)
    if not pam_matrix():
        skip('pam_matrix.so is missing (package libpam-wrapper)')
    if subprocess.run([PYTHON, '-c', 'import dbusmock'], capture_output=True).returncode != 0:
        skip('python3-dbusmock is missing')
    probe = subprocess.run(['unshare', '--mount', '--propagation', 'private', 'true'],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        skip('unshare --mount is refused: ' + probe.stderr.strip())
    root = cgroup2_root()
    if not root:
        skip('no cgroup2 hierarchy is mounted')
    try:
        user = pwd.getpwnam(args.user)
    except KeyError:
        skip('no user %s' % args.user)
    if user.pw_uid == 0:
        skip('the user must not be root: polkit authorizes uid 0 without asking')

    # The command runs as the user: a build in a folder closed to it cannot run there.
    command = shutil.which(args.command[0]) or args.command[0]
    reachable = subprocess.run(['setpriv', '--reuid=%d' % user.pw_uid, '--regid=%d' % user.pw_gid,
                                '--clear-groups', 'test', '-x', command], capture_output=True)
    if reachable.returncode != 0:
        skip('%s cannot run as %s (a folder on its way is closed to that user)'
             % (command, args.user))
    top = os.path.join(root, 'norvanta-polkit-%d.slice' % os.getpid())
    try:
        os.mkdir(top)
    except OSError as error:
        skip('cannot make a cgroup in %s: %s' % (root, error))

    folder = tempfile.mkdtemp(prefix='norvanta-polkit-')
    os.chmod(folder, 0o755)
    inner = None
    status = 1

    def forward(signum, _):
        if inner and inner.poll() is None:
            inner.send_signal(signum)

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    try:
        inner = subprocess.Popen(['unshare', '--mount', '--propagation', 'private', PYTHON,
                                  os.path.abspath(__file__), '--inside', folder, '--cgroup', top,
                                  '--user', args.user, '--log-dir', args.log_dir or '']
                                 + (['--outside-session'] if args.outside_session else []) + ['--']
                                 + args.command)
        status = inner.wait()
    finally:
        if inner and inner.poll() is None:
            inner.kill()
            inner.wait()
        remove_cgroup(top)
        shutil.rmtree(folder, ignore_errors=True)
    # A signal's death as the shell reports it.
    return status if status >= 0 else 128 - status


# ---- inside the namespace -----------------------------------------------------------------------

POLICY = '''<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Norvanta tests</vendor>
  <action id="%s">
    <description>Norvanta test action</description>
    <message>Authentication is required to run the Norvanta test action</message>
    <defaults>
      <allow_any>auth_admin</allow_any>
      <allow_inactive>auth_admin</allow_inactive>
      <allow_active>auth_admin</allow_active>
    </defaults>
  </action>
</policyconfig>
''' % ACTION

RULES = '''// The test user is the administrator of this private polkit.
polkit.addAdminRule(function(action, subject) {
    return ["unix-user:%s"];
});
'''

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>%s</listen>
  <auth>EXTERNAL</auth>
  <!-- Method calls between any connections are allowed (the system's own bus is stricter), so
       that the tests can show what the agent itself refuses. Names belong to root and polkitd. -->
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <deny own="*"/>
  </policy>
  <policy user="root">
    <allow own="*"/>
  </policy>
  <policy user="polkitd">
    <allow own="org.freedesktop.PolicyKit1"/>
  </policy>
</busconfig>
''' % BUS_ADDRESS

# GetSessionByPID as logind answers it: the session of the scope unit the process's cgroup names.
SESSION_BY_PID = r'''
import re
with open('/proc/%d/cgroup' % args[0]) as f:
    text = f.read()
m = re.search(r'^0::.*/session-([A-Za-z0-9]+)\.scope(/|$)', text, re.M)
if not m:
    raise dbus.exceptions.DBusException('PID %d does not belong to any known session' % args[0],
                                        name='org.freedesktop.login1.NoSessionForPID')
ret = dbus.ObjectPath('/org/freedesktop/login1/session/' + m.group(1))
'''

# GetUser as logind answers it (the template's own cannot join a number to the path).
USER_BY_UID = r'''
path = '/org/freedesktop/login1/user/%d' % args[0]
if path not in objects:
    raise dbus.exceptions.DBusException('User ID %d is not logged in or lingering' % args[0],
                                        name='org.freedesktop.login1.NoSuchUser')
ret = dbus.ObjectPath(path)
'''


def write(path, text, mode=0o644, owner=None):
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, mode)
    if owner:
        os.chown(path, owner.pw_uid, owner.pw_gid)


def bind(source, target):
    subprocess.run(['mount', '--bind', source, target], check=True)


def join_cgroup(cgroup, pid=0):
    with open(os.path.join(cgroup, 'cgroup.procs'), 'w') as procs:
        procs.write(str(pid or os.getpid()))


class Inside:
    def __init__(self, args):
        self.args = args
        self.folder = args.inside
        self.user = pwd.getpwnam(args.user)
        self.processes = []
        self.logs = args.log_dir or os.path.join(self.folder, 'logs')
        os.makedirs(self.logs, exist_ok=True)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def prepare(self):
        user = self.user
        services = os.path.join(self.args.cgroup, 'system.scope')
        self.session_cgroup = os.path.join(self.args.cgroup, 'user-%d.slice' % user.pw_uid,
                                           'session-%s.scope' % SESSION)
        os.makedirs(services)
        os.makedirs(self.session_cgroup)
        self.command_cgroup = self.session_cgroup
        if self.args.outside_session:
            self.command_cgroup = os.path.join(os.path.dirname(self.session_cgroup), 'app.scope')
            os.makedirs(self.command_cgroup)
        # The harness and its services sit outside any session, as system services do.
        join_cgroup(services)

        for name in ('run-dbus', 'actions', 'rules-usr', 'rules-etc', 'home', 'secret'):
            os.mkdir(self.path(name), 0o755)
        for name in ('sessions', 'users', 'seats', 'machines', 'inhibit'):
            os.makedirs(self.path('run-systemd', name), 0o755)
        os.chown(self.path('home'), user.pw_uid, user.pw_gid)
        os.chown(self.path('secret'), user.pw_uid, user.pw_gid)
        os.chmod(self.path('secret'), 0o700)

        write(self.path('actions', ACTION + '.policy'), POLICY)
        write(self.path('rules-etc', '10-norvanta-test.rules'), RULES % user.pw_name)
        write(self.path('system.conf'), BUS_CONFIG)

        # sd-login's records of the session, its user and its seat.
        write(self.path('run-systemd', 'sessions', SESSION),
              'UID=%d\nUSER=%s\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=x11\n'
              'CLASS=user\nSCOPE=session-%s.scope\nSEAT=%s\nVTNR=1\nSERVICE=norvanta-test\n'
              % (user.pw_uid, user.pw_name, SESSION, SEAT))
        write(self.path('run-systemd', 'users', str(user.pw_uid)),
              'NAME=%s\nSTATE=active\nSESSIONS=%s\nSEATS=%s\nACTIVE_SESSIONS=%s\n'
              'ONLINE_SESSIONS=%s\nDISPLAY=%s\n' % (user.pw_name, SESSION, SEAT, SESSION,
                                                    SESSION, SESSION))
        write(self.path('run-systemd', 'seats', SEAT),
              'IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=%s\n'
              'ACTIVE_UID=%d\nSESSIONS=%s\nUIDS=%d\n' % (SESSION, user.pw_uid, SESSION,
                                                        user.pw_uid))

        password = secrets.token_urlsafe(18)
        write(self.path('passdb'), '%s:%s:polkit-1\n' % (user.pw_name, password), 0o600)
        write(self.path('secret', 'password'), password, 0o600, owner=user)

        shutil.copytree('/etc/pam.d', self.path('pam.d'), symlinks=True)
        module = pam_matrix()
        write(self.path('pam.d', 'polkit-1'),
              'auth required %s passdb=%s\naccount required %s passdb=%s\n'
              % (module, self.path('passdb'), module, self.path('passdb')))

        bind(self.path('run-dbus'), '/run/dbus')
        os.makedirs('/run/systemd', exist_ok=True)
        bind(self.path('run-systemd'), '/run/systemd')
        bind(self.path('actions'), '/usr/share/polkit-1/actions')
        bind(self.path('rules-usr'), '/usr/share/polkit-1/rules.d')
        bind(self.path('rules-etc'), '/etc/polkit-1/rules.d')
        bind(self.path('pam.d'), '/etc/pam.d')

    def start(self, argv, log, **kwargs):
        out = open(os.path.join(self.logs, log), 'w')
        process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, **kwargs)
        self.processes.append(process)
        return process

    def start_services(self):
        self.bus_process = self.start(['dbus-daemon', '--config-file=' + self.path('system.conf'),
                                       '--nofork', '--nopidfile'], 'dbus-daemon.log')
        self.wait_for(lambda: os.path.exists(SOCKET), 'the private system bus')
        import dbus  # python3-dbus, which python3-dbusmock brings
        self.bus = dbus.bus.BusConnection(BUS_ADDRESS)
        environment = {'PATH': '/usr/sbin:/usr/bin:/sbin:/bin', 'DBUS_SYSTEM_BUS_ADDRESS': BUS_ADDRESS}
        self.start([PYTHON, '-m', 'dbusmock', '--system', '--template', 'logind'], 'logind.log',
                   env=environment)
        self.wait_for(lambda: self.bus.name_has_owner('org.freedesktop.login1'), 'the logind stand-in')
        login1 = self.bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
        mock = dbus.Interface(login1, 'org.freedesktop.DBus.Mock')
        mock.AddSession(SESSION, SEAT, dbus.UInt32(self.user.pw_uid), self.user.pw_name, True)
        mock.AddMethod('org.freedesktop.login1.Manager', 'GetSessionByPID', 'u', 'o', SESSION_BY_PID)
        mock.AddMethod('org.freedesktop.login1.Manager', 'GetUser', 'u', 'o', USER_BY_UID)
        # The session is the user's display session too, as in /run/systemd/users.
        user_object = self.bus.get_object('org.freedesktop.login1',
                                          '/org/freedesktop/login1/user/%d' % self.user.pw_uid)
        dbus.Interface(user_object, 'org.freedesktop.DBus.Properties').Set(
            'org.freedesktop.login1.User', 'Display',
            dbus.Struct((SESSION, dbus.ObjectPath('/org/freedesktop/login1/session/' + SESSION)),
                        signature='so'))
        self.environment = environment
        self.start_polkitd()

    def start_polkitd(self):
        self.polkitd = self.start([POLKITD], 'polkitd.log', env=self.environment)
        self.wait_for(lambda: self.bus.name_has_owner('org.freedesktop.PolicyKit1'), 'polkitd')

    def serve_control(self):
        """Lines written to the control FIFO by the command: 'restart-polkitd' stops polkitd and
        starts it again (as a package upgrade does), once its name is free again."""
        control = self.path('secret', 'control')
        os.mkfifo(control, 0o600)
        os.chown(control, self.user.pw_uid, self.user.pw_gid)

        def serve():
            # Read and write, so the FIFO never reads as ended between writers.
            with open(os.open(control, os.O_RDWR), 'r') as lines:
                for line in lines:
                    if line.strip() != 'restart-polkitd':
                        continue
                    old = self.polkitd
                    old.terminate()
                    old.wait(5)
                    self.processes.remove(old)
                    self.wait_for(lambda: not self.bus.name_has_owner(
                        'org.freedesktop.PolicyKit1'), 'the end of polkitd')
                    self.start_polkitd()

        threading.Thread(target=serve, daemon=True).start()
        return control

    def wait_for(self, condition, what, seconds=15):
        give_up = time.monotonic() + seconds
        while not condition():
            for process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError('%s ended (%s) before %s was ready'
                                       % (process.args[0], process.returncode, what))
            if time.monotonic() > give_up:
                raise RuntimeError('%s did not come up within %d s' % (what, seconds))
            time.sleep(0.02)

    def run(self, command):
        user = self.user
        environment = dict(os.environ)
        environment.update({
            'NORVANTA_POLKIT_HARNESS': '1',
            'NORVANTA_POLKIT_ACTION': ACTION,
            'NORVANTA_POLKIT_USER': user.pw_name,
            'NORVANTA_POLKIT_UID': str(user.pw_uid),
            'NORVANTA_POLKIT_SESSION': SESSION,
            'NORVANTA_POLKIT_OUTSIDE_SESSION': '1' if self.args.outside_session else '0',
            'NORVANTA_POLKIT_PASSWORD_FILE': self.path('secret', 'password'),
            'NORVANTA_POLKIT_HELPER': HELPER,
            'NORVANTA_POLKIT_CONTROL': self.serve_control(),
            'DBUS_SYSTEM_BUS_ADDRESS': BUS_ADDRESS,
            'HOME': self.path('home'),
            'USER': user.pw_name,
            'LOGNAME': user.pw_name,
        })
        command_cgroup = self.command_cgroup

        def become_user():
            join_cgroup(command_cgroup)
            os.setsid()
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)

        command_process = subprocess.Popen(command, env=environment, preexec_fn=become_user)
        self.command_process = command_process
        return command_process.wait()

    def stop(self):
        # The command's session first (its helpers are setuid root, so only root can end them),
        # then the services, the bus last.
        command = getattr(self, 'command_process', None)
        if command and command.poll() is None:
            os.killpg(command.pid, signal.SIGTERM)
            try:
                command.wait(5)
            except subprocess.TimeoutExpired:
                command.kill()
                command.wait()
        try:
            with open(os.path.join(self.args.cgroup, 'user-%d.slice' % self.user.pw_uid,
                                   'cgroup.kill'), 'w') as kill:
                kill.write('1')
        except OSError:
            pass
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def show_logs(self):
        for name in sorted(os.listdir(self.logs)):
            with open(os.path.join(self.logs, name), errors='replace') as log:
                text = log.read()[-4000:]
            if text.strip():
                note('--- %s (end) ---\n%s' % (name, text))


def inside(args):
    # Should the outer harness be killed outright, this one still stops everything and then
    # does the outer one's cleaning as well.
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    parent = os.getppid()
    harness = Inside(args)
    status = 1
    interrupted = []

    def on_signal(signum, _):
        interrupted.append(signum)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    try:
        harness.prepare()
        harness.start_services()
        status = harness.run(args.command)
    except KeyboardInterrupt:
        note('interrupted')
        status = 130
    except Exception as error:  # pylint: disable=broad-except
        note('setting up failed: %s' % error)
        status = 1
    finally:
        harness.stop()
        if status != 0 or os.environ.get('NORVANTA_POLKIT_SHOW_LOGS'):
            harness.show_logs()
        if os.getppid() != parent:
            join_cgroup(os.path.dirname(args.cgroup))
            remove_cgroup(args.cgroup)
            shutil.rmtree(args.inside, ignore_errors=True)
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--user', default='nobody')
    parser.add_argument('--outside-session', action='store_true',
                        help='run the command outside the session')
    parser.add_argument('--log-dir', default='', help='keep the services\' logs here')
    parser.add_argument('--inside', help=argparse.SUPPRESS)
    parser.add_argument('--cgroup', help=argparse.SUPPRESS)
    parser.add_argument('command', nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.command[:1] == ['--']:
        args.command = args.command[1:]
    if not args.command:
        parser.error('no command')
    sys.exit(inside(args) if args.inside else outside(args))


if __name__ == '__main__':
    main()
