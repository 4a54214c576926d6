#!/usr/bin/env python3
"""Runs orlune's benchmarks from the release build and prints one table, each
figure the median over several runs, every comparison measured in the same
run. Prints figures; asserts nothing. Everything it starts, it ends.

  bench/run_benchmarks.py BUILD_DIR [ORLUNE_EXE]   (scripts/bench does the set-up and the builds)

BENCH_RUNS (default 3) and BENCH_SECONDS (default 20, the length of each CPU
measurement) change how long it takes.
"""
import csv
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

RUNS = int(os.environ.get('BENCH_RUNS', '3'))
SECONDS = float(os.environ.get('BENCH_SECONDS', '20'))
RING_BYTES = 705600
BYTES_PER_SECOND = 44100 * 8


SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'scripts')
SOUND_SERVER = os.path.join(SCRIPTS, 'sound-server')
WINDOWS_PLATFORM = os.path.join(SCRIPTS, 'windows-platform')


def orlune_command(program, server):
    """The command that runs `program`: the Linux orlune as it is, orlune.exe
    under Wine 10 in the Windows test platform's root, with the sound server's
    folder bound inside."""
    if not program.endswith('.exe'):
        return [program]
    return [WINDOWS_PLATFORM, 'run', '--bind', os.path.dirname(program), '--bind', server.work,
            '--', 'env', 'WINEDEBUG=-all', 'WINEDLLOVERRIDES=winealsa.drv=d', 'wine', program]


def wineserver_cpu():
    """CPU seconds of the running Wine servers, which serve orlune.exe beside
    its own process."""
    pids = subprocess.run(['pgrep', '-f', 'wineserver'], capture_output=True,
                          text=True).stdout.split()
    return sum(cpu_seconds(int(pid)) for pid in pids)


class SoundServer:
    """A private PulseAudio server with a null sink at 44,100 Hz as the default."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix='/tmp/orlune-bench-')
        self.env = dict(os.environ, HOME=self.work, XDG_RUNTIME_DIR=self.work,
                        PULSE_SERVER='unix:%s/native' % self.work)
        self.daemon = subprocess.Popen([SOUND_SERVER, self.work], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
        for line in self.daemon.stdout:
            if line.startswith('PID='):
                break

    def pactl(self, *args, check=True):
        if not check:
            return subprocess.call(['pactl'] + list(args), env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return subprocess.check_output(['pactl'] + list(args), env=self.env).strip()

    def play_tone(self):
        return self.pactl('load-module', 'module-sine', 'sink=orlune_sink', 'frequency=1000')

    def stop(self):
        self.daemon.terminate()
        self.daemon.wait()
        subprocess.call(['rm', '-rf', self.work])


class Receiver:
    """A listener on ::1 that drains one connection and counts its bytes."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET6)
        self.listener.bind(('::1', 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = 0
        self.connection = None
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        self.connection, _ = self.listener.accept()
        while True:
            data = self.connection.recv(1 << 16)
            if not data:
                return
            self.received += len(data)


def cpu_seconds(pid):
    fields = open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def peak_rss_kb(pid):
    for line in open('/proc/%d/status' % pid):
        if line.startswith('VmHWM'):
            return int(line.split()[1])
    return 0


def compare_cpu(orlune, playing):
    """orlune and `parec | nc` on the same sink for the same time: CPU seconds
    per minute of audio and peak RSS of each, and what Wine's server spent
    beside orlune.exe."""
    server = SoundServer()
    try:
        if playing:
            server.play_tone()
        ours, theirs = Receiver(), Receiver()
        program = subprocess.Popen(orlune_command(orlune, server) + ['::1', str(ours.port)],
                                   env=server.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        parec = subprocess.Popen(['parec', '-d', '@DEFAULT_MONITOR@', '--format=float32le',
                                  '--rate=44100', '--channels=2', '--latency-msec=10'],
                                 env=server.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        nc = subprocess.Popen(['nc', '-N', '::1', str(theirs.port)], stdin=parec.stdout,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        parec.stdout.close()
        time.sleep(6)  # past the null sink's start-up, and Wine's
        pipeline = [parec.pid, nc.pid]
        before = (cpu_seconds(program.pid), sum(cpu_seconds(p) for p in pipeline),
                  ours.received, theirs.received, wineserver_cpu())
        time.sleep(SECONDS)
        after = (cpu_seconds(program.pid), sum(cpu_seconds(p) for p in pipeline),
                 ours.received, theirs.received, wineserver_cpu())
        rss = (peak_rss_kb(program.pid), sum(peak_rss_kb(p) for p in pipeline))
        for process in (program, parec, nc):
            process.kill()
            process.wait()
        audio_ours = (after[2] - before[2]) / BYTES_PER_SECOND
        audio_theirs = (after[3] - before[3]) / BYTES_PER_SECOND
        return {'orlune_cpu': (after[0] - before[0]) * 60 / audio_ours,
                'pipeline_cpu': (after[1] - before[1]) * 60 / audio_theirs,
                'wineserver_cpu': (after[4] - before[4]) * 60 / audio_ours,
                'orlune_rss': rss[0], 'pipeline_rss': rss[1]}
    finally:
        server.stop()


def first_sound_arrival(connection):
    carry = b''
    while True:
        data = carry + connection.recv(1 << 16)
        arrival = time.time()
        whole = len(data) // 8 * 8
        for at in range(0, whole, 8):
            if abs(struct.unpack_from('<f', data, at)[0]) > 1e-4:
                return arrival
        carry = data[whole:]


def tone_latency(orlune, trials=10):
    """A tone starting on the sink to its first sample at a receiver on ::1,
    with the real engine (the tone module's loading time included)."""
    server = SoundServer()
    listener = socket.socket(socket.AF_INET6)
    listener.bind(('::1', 0))
    listener.listen(1)
    program = subprocess.Popen(
        orlune_command(orlune, server) + ['::1', str(listener.getsockname()[1])], env=server.env,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        connection, _ = listener.accept()
        end = time.time() + 3
        while time.time() < end:
            connection.recv(1 << 16)
        delays = []
        for _ in range(trials):
            started = time.time()
            module = server.play_tone()
            delays.append((first_sound_arrival(connection) - started) * 1000)
            server.pactl('unload-module', module)
            end = time.time() + 0.5
            while time.time() < end:
                connection.recv(1 << 16)
        return statistics.median(delays)
    finally:
        program.kill()
        program.wait()
        server.stop()


def added_latency(build):
    line = subprocess.check_output([build + '/bench/orlune_latency_bench', '2000'], text=True)
    figures = dict(re.findall(r'(p50|p99|max) ([0-9.]+)', line))
    return {key: float(value) for key, value in figures.items()}


def pump_throughput(build):
    output = subprocess.check_output(
        [build + '/bench/orlune_pump_bench', '--benchmark_repetitions=%d' % RUNS,
         '--benchmark_report_aggregates_only=true', '--benchmark_format=csv'],
        text=True, stderr=subprocess.DEVNULL)
    rates = {}
    for row in csv.DictReader(line for line in output.splitlines() if line.count(',') > 3):
        if row['name'].endswith('_median'):
            rates[row['name'].split('/')[0]] = float(row['bytes_per_second']) / 1e6
    return rates


def median_of(runs, key):
    return statistics.median(run[key] for run in runs)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/release'
    orlune = build + '/orlune'
    orlune_exe = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else 'build/windows/orlune.exe')
    latencies = [added_latency(build) for _ in range(RUNS)]
    tones = [tone_latency(orlune) for _ in range(RUNS)]
    tones_exe = [tone_latency(orlune_exe) for _ in range(RUNS)]
    playing = [compare_cpu(orlune, True) for _ in range(RUNS)]
    silent = [compare_cpu(orlune, False) for _ in range(RUNS)]
    playing_exe = [compare_cpu(orlune_exe, True) for _ in range(RUNS)]
    rates = pump_throughput(build)

    print('orlune benchmarks, %s, %d cores, median of %d runs (CPU measured over %.0f s a run)'
          % (time.strftime('%Y-%m-%d'), os.cpu_count(), RUNS, SECONDS))
    print()
    print('| Figure | orlune | Comparison |')
    print('|---|---|---|')
    print('| added latency, packet available to its first byte at the receiver (scripted engine, 2,000 packets) '
          '| p50 %.1f ms, p99 %.1f ms, max %.1f ms | floor: the capture thread\'s 10 ms pass |'
          % (median_of(latencies, 'p50'), median_of(latencies, 'p99'), median_of(latencies, 'max')))
    print('| tone start to its first sample at the receiver (real engine) | median %.1f ms | |'
          % statistics.median(tones))
    print('| the same, orlune.exe under Wine 10 | median %.1f ms | |' % statistics.median(tones_exe))
    print('| CPU (user + system) per minute of audio, tone playing | %.2f s | parec \\| nc: %.2f s |'
          % (median_of(playing, 'orlune_cpu'), median_of(playing, 'pipeline_cpu')))
    print('| CPU per minute of audio, nothing playing | %.2f s | parec \\| nc: %.2f s |'
          % (median_of(silent, 'orlune_cpu'), median_of(silent, 'pipeline_cpu')))
    print('| CPU per minute of audio, tone playing, orlune.exe under Wine 10 (its own process; '
          'Wine\'s server beside it) | %.2f s (+ %.2f s) | parec \\| nc: %.2f s |'
          % (median_of(playing_exe, 'orlune_cpu'), median_of(playing_exe, 'wineserver_cpu'),
             median_of(playing_exe, 'pipeline_cpu')))
    print('| peak RSS while streaming | %.1f MB | parec + nc: %.1f MB |'
          % (median_of(playing, 'orlune_rss') / 1024, median_of(playing, 'pipeline_rss') / 1024))
    print('| memory against the ring | peak RSS %.1f MB, %.0f times the ring | ring: %d bytes |'
          % (median_of(playing, 'orlune_rss') / 1024,
             median_of(playing, 'orlune_rss') * 1024 / RING_BYTES, RING_BYTES))
    print('| pump throughput, writer as fast as it goes, reader draining on loopback '
          '| %.0f MB/s | plain send loop of %d-byte sends: %.0f MB/s |'
          % (rates.get('PumpThroughput', 0), RING_BYTES, rates.get('PlainSendLoop', 0)))


if __name__ == '__main__':
    main()
