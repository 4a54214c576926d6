#!/usr/bin/env python3
"""Measures the Linux orlune with its real engine against a private PulseAudio
null sink, streaming to a receiver on ::1:

  bench/real_audio_probe.py ORLUNE latency          tone start to its first sample at the receiver
  bench/real_audio_probe.py ORLUNE SECONDS tone     CPU time and peak RSS while a tone plays
  bench/real_audio_probe.py ORLUNE SECONDS silence  the same with nothing playing

Prints figures; asserts nothing. Everything it starts, it ends.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time


def start_sound_server(work):
    env = dict(os.environ, HOME=work, XDG_RUNTIME_DIR=work, PULSE_SERVER='unix:%s/native' % work)
    with open(work + '/server.pa', 'w') as script:
        script.write('load-module module-native-protocol-unix socket=%s/native auth-anonymous=1\n'
                     'load-module module-null-sink sink_name=probe rate=44100 format=float32le channels=2\n'
                     'set-default-sink probe\n' % work)
    server = subprocess.Popen(['pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1',
                               '--use-pid-file=no', '-F', work + '/server.pa'], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if subprocess.call(['pactl', 'info'], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL) == 0:
            break
        time.sleep(0.05)
    return server, env


def play_tone(env):
    return subprocess.check_output(['pactl', 'load-module', 'module-sine', 'sink=probe',
                                    'frequency=1000'], env=env).strip()


def drain(connection, seconds):
    end = time.time() + seconds
    received = 0
    while time.time() < end:
        received += len(connection.recv(65536))
    return received


def first_sound_arrival(connection):
    carry = b''
    while True:
        data = carry + connection.recv(65536)
        arrival = time.time()
        whole = len(data) // 8 * 8
        for at in range(0, whole, 8):
            if abs(struct.unpack_from('<f', data, at)[0]) > 1e-4:
                return arrival
        carry = data[whole:]


def measure_latency(connection, env, trials=10):
    drain(connection, 3)  # past the null sink's start-up
    delays = []
    for _ in range(trials):
        started = time.time()
        module = play_tone(env)
        delays.append((first_sound_arrival(connection) - started) * 1000)
        subprocess.check_call(['pactl', 'unload-module', module], env=env)
        drain(connection, 1)
    delays.sort()
    print('tone start to first sample at the receiver: min %.1f ms, median %.1f ms, max %.1f ms '
          '(%d trials)' % (delays[0], delays[len(delays) // 2], delays[-1], trials))


def cpu_seconds(pid):
    fields = open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def measure_cpu(connection, env, pid, seconds, what):
    if what == 'tone':
        play_tone(env)
    drain(connection, 2)
    before = cpu_seconds(pid)
    received = drain(connection, seconds)
    used = cpu_seconds(pid) - before
    audio = received / 352800
    peak = [line for line in open('/proc/%d/status' % pid) if line.startswith('VmHWM')][0].split()[1]
    print('%s: %.1f s of audio in %.0f s, CPU %.2f s (%.2f s per minute of audio), peak RSS %s kB'
          % (what, audio, seconds, used, used * 60 / audio, peak))


def main():
    orlune, mode = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix='/tmp/orlune-probe-')
    server, env = start_sound_server(work)
    listener = socket.socket(socket.AF_INET6)
    listener.bind(('::1', 0))
    listener.listen(1)
    program = subprocess.Popen([orlune, '::1', str(listener.getsockname()[1])], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        connection, _ = listener.accept()
        if mode == 'latency':
            measure_latency(connection, env)
        else:
            measure_cpu(connection, env, program.pid, float(mode), sys.argv[3])
    finally:
        program.kill()
        server.kill()
        subprocess.call(['rm', '-rf', work])


if __name__ == '__main__':
    main()
