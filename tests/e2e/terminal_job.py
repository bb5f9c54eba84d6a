"""A stand-in for an interactive shell: it leads a session of its own on a
pseudo terminal and runs one program there as a job, in the background at
first, with the terminal as its standard input and output (standard error
stays on this process's own). The test drives it over this process's
standard input and output, one line each:

    fg / bg        give the terminal to the job / take it back  -> "ok"
    term           SIGTERM to the job (kill %1)                  -> nothing

and it reports "pid N" once the job runs, "stopped SIG" whenever the job is
stopped, and "exit CODE" (the negative signal number when killed) when it
ends. Like a shell, it passes SIGHUP from a closed terminal on to its job.

Usage: terminal_job.py SLAVE_PATH PROGRAM [ARG...]
"""

import fcntl
import os
import signal
import subprocess
import sys
import termios
import threading


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    slave_path, command = sys.argv[1], sys.argv[2:]
    # This process leads a new session (the test starts it so); opening the
    # terminal and claiming it makes it the session's controlling terminal,
    # with this process's group in the foreground.
    tty = os.open(slave_path, os.O_RDWR)
    fcntl.ioctl(tty, termios.TIOCSCTTY, 0)
    job = subprocess.Popen(command, stdin=tty, stdout=tty, process_group=0)
    os.close(tty)
    # After "fg" this process is in the background of its own terminal, and
    # must not be stopped for taking it back. Ignored only now: the job
    # would inherit it.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    terminal = os.open("/dev/tty", os.O_RDWR)

    # Taken by a thread of its own: a handler would wait for the main
    # thread, which waits for the test's next line.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})

    def pass_hangup_on():
        while True:
            signal.sigwait({signal.SIGHUP})
            os.killpg(job.pid, signal.SIGHUP)

    threading.Thread(target=pass_hangup_on, daemon=True).start()
    say("pid %d" % job.pid)

    def watch():
        while True:
            _, status = os.waitpid(job.pid, os.WUNTRACED)
            if os.WIFSTOPPED(status):
                say("stopped %d" % os.WSTOPSIG(status))
                continue
            say("exit %d" % (os.waitstatus_to_exitcode(status)))
            os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    for line in sys.stdin:
        command = line.strip()
        try:
            if command == "fg":
                os.tcsetpgrp(terminal, job.pid)
                say("ok")
            elif command == "bg":
                os.tcsetpgrp(terminal, os.getpgrp())
                say("ok")
            elif command == "term":
                os.kill(job.pid, signal.SIGTERM)
        except OSError as error:
            say("error %s" % error)
    threading.Event().wait()


if __name__ == "__main__":
    main()
