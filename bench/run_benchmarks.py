#!/usr/bin/env python3
"""Runs orlune's benchmarks from the release build and prints its tables, every
comparison measured in the same run. Prints figures; asserts nothing.
Everything it starts, it ends, the network namespaces it makes included.

  bench/run_benchmarks.py BUILD_DIR ORLUNE_EXE [REV=ORLUNE ...]
      (scripts/bench does the set-up and the builds)

Each REV=ORLUNE is the Linux orlune built from an earlier commit: it streams
beside this build's in every Linux contest, so that a change's cost is a
ratio of two figures taken in the same rounds.

With the real engine, orlune and two comparisons (parec of the same monitor
piped to nc, at parec's default latency and at 10 ms) stream the same private
sound server's sink at the same time, each to a receiver of its own, on
loopback and over a LAN-like link (two network namespaces joined by a veth
pair with an MTU of 1500). Each round measures CPU with a tone playing and
with nothing playing; the tone starts are timed over many trials, each
started at a random offset against the capture pass.

Live playback: tavrin --play against nc -l | pacat, each into a private
sound server of its own: a tone's start on the PC's sink to its first sample
at the listening sink, the latency through a run of a sender whose clock is
500 ppm fast and one 500 ppm slow, CPU per minute of audio, and every
receiver over impaired links (jitter, loss, an outage) and tavrin --web in
Chromium, an earlier commit's tavrin beside this one's.

BENCH_ROUNDS (default 3), BENCH_SECONDS (default 15, each CPU measurement),
BENCH_TRIALS (default 60 tone starts a path), BENCH_RUNS (default 3, the
scripted-engine figures), BENCH_PLAY_TRIALS (default 40),
BENCH_DRIFT_SECONDS (default 600) and BENCH_PLAY_SECONDS (default 60) change
how long it takes.
"""
import csv
import math
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROUNDS = int(os.environ.get('BENCH_ROUNDS', '3'))
SECONDS = float(os.environ.get('BENCH_SECONDS', '15'))
TRIALS = int(os.environ.get('BENCH_TRIALS', '60'))
RUNS = int(os.environ.get('BENCH_RUNS', '3'))
PLAY_TRIALS = int(os.environ.get('BENCH_PLAY_TRIALS', '40'))
DRIFT_SECONDS = float(os.environ.get('BENCH_DRIFT_SECONDS', '600'))
PLAY_SECONDS = float(os.environ.get('BENCH_PLAY_SECONDS', '60'))
BROWSERS = (10, 20)  # browsers at once for tavrin --web's CPU
PLAYBACK_RECEIVERS = ['tavrin --play', 'nc -l | pacat']
RING_BYTES = 705600
BYTES_PER_SECOND = 44100 * 8

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, '..', 'scripts')
SOUND_SERVER = os.path.join(SCRIPTS, 'sound-server')
WINDOWS_PLATFORM = os.path.join(SCRIPTS, 'windows-platform')
RECEIVERS = os.path.join(HERE, 'receivers.py')
PAREC = ['parec', '-d', '@DEFAULT_MONITOR@', '--format=float32le', '--rate=44100',
         '--channels=2']
COMPARISONS = ['parec | nc', 'parec --latency-msec=10 | nc']


def orlune_command(program, server):
    """The command that runs `program`: the Linux orlune as it is, orlune.exe
    under Wine 10 in the Windows test platform's root, with the sound server's
    folder bound inside."""
    if not program.endswith('.exe'):
        return [program]
    return [WINDOWS_PLATFORM, 'run', '--bind', os.path.dirname(program), '--bind', server.work,
            '--', 'env', 'WINEDEBUG=-all', 'WINEDLLOVERRIDES=winealsa.drv=d', 'wine', program]


def run_time_ns(pid):
    """The run time of every thread the process has had, in nanoseconds: the
    threads it has now from /proc/PID/task/*/schedstat, and those that ended
    from its CPU clock, which the kernel keeps in the same nanoseconds and
    which goes on counting a thread after it ends. 0 once the process has
    gone."""
    live = 0
    try:
        for task in os.listdir('/proc/%d/task' % pid):
            try:
                live += int(open('/proc/%d/task/%s/schedstat' % (pid, task)).read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass  # ended while we read: the clock below counts it
        whole = time.clock_gettime_ns(process_cpu_clock(pid))
    except (FileNotFoundError, ProcessLookupError, OSError):
        return 0
    return max(live, whole)


def process_cpu_clock(pid):
    """The clock id of a process's CPU clock, as clock_getcpuclockid makes it."""
    return ((~pid) << 3) | 2


def wineserver_pids():
    return [int(pid) for pid in subprocess.run(['pgrep', '-x', 'wineserver'], capture_output=True,
                                               text=True).stdout.split()]


def peak_rss_kb(pid):
    for line in open('/proc/%d/status' % pid):
        if line.startswith('VmHWM'):
            return int(line.split()[1])
    return 0


class SoundServer:
    """A private PulseAudio (or PipeWire) server with a null sink at 44,100 Hz
    as the default."""

    def __init__(self, kind):
        self.work = tempfile.mkdtemp(prefix='/tmp/orlune-bench-')
        self.env = dict(os.environ, HOME=self.work, XDG_RUNTIME_DIR=self.work,
                        PULSE_SERVER='unix:%s/native' % self.work)
        extra = ['--pipewire'] if kind == 'pipewire' else []
        self.daemon = subprocess.Popen([SOUND_SERVER, self.work] + extra, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
        for line in self.daemon.stdout:
            if line.startswith('PID='):
                break

    def stop(self):
        self.daemon.terminate()
        self.daemon.wait()
        subprocess.call(['rm', '-rf', self.work])


class Network:
    """Where the receivers and the senders run: loopback in this namespace, or
    a LAN-like link between two namespaces of the benchmark's own, whose two
    addresses exist only on the veth pair that joins them."""

    def __init__(self, path):
        self.path = path
        self.receiving, self.sending = [], []
        self.address = '::1'
        if path != 'lan':
            return
        tag = '%x' % os.getpid()
        self.namespaces = ['orlune-rx-' + tag, 'orlune-tx-' + tag]
        ends = ['orx' + tag, 'otx' + tag]
        run = lambda *args: subprocess.check_call(['ip'] + list(args))
        for namespace in self.namespaces:
            run('netns', 'add', namespace)
        run('link', 'add', ends[0], 'type', 'veth', 'peer', 'name', ends[1])
        for namespace, end, address in zip(self.namespaces, ends, ['10.77.0.1/30', '10.77.0.2/30']):
            run('link', 'set', end, 'netns', namespace)
            run('-n', namespace, 'addr', 'add', address, 'dev', end)
            run('-n', namespace, 'link', 'set', end, 'mtu', '1500', 'up')
            run('-n', namespace, 'link', 'set', 'lo', 'up')
        self.receiving = ['ip', 'netns', 'exec', self.namespaces[0]]
        self.sending = ['ip', 'netns', 'exec', self.namespaces[1]]
        self.address = '10.77.0.1'

    def remove(self):
        if self.path == 'lan':
            for namespace in self.namespaces:
                subprocess.call(['ip', 'netns', 'del', namespace])


class Contest:
    """Each orlune build and the two comparisons streaming one sink at once,
    each to a receiver of its own, and a connected client that starts and
    stops a tone. `programs` are the builds, each (name, path); the
    contenders are named by `names`, the builds', then the comparisons'."""

    def __init__(self, build, programs, server, network):
        self.server = server
        self.wine = programs[0][1].endswith('.exe')
        env = server.env
        self.names = [name for name, _ in programs] + COMPARISONS
        self.receivers = subprocess.Popen(
            network.receiving + [sys.executable, RECEIVERS, network.address, str(len(self.names))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ports = self._answer('ports')
        address = network.address
        self.processes = [subprocess.Popen(
            network.sending + orlune_command(program, server) + [address, port], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for (_, program), port in zip(programs, ports)]
        self.pids = [[process.pid] for process in self.processes]
        ports = ports[len(programs):]
        for latency, port in ((None, ports[0]), ('--latency-msec=10', ports[1])):
            parec = subprocess.Popen(network.sending + PAREC + ([latency] if latency else []),
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            nc = subprocess.Popen(network.sending + ['nc', '-N', address, port], stdin=parec.stdout,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            parec.stdout.close()
            self.processes += [parec, nc]
            self.pids.append([parec.pid, nc.pid])
        self.tone = subprocess.Popen([build + '/bench/orlune_tone_starter'], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.playing = False
        self.player = None

    def _ask(self, process, command):
        process.stdin.write(command + '\n')
        process.stdin.flush()

    def _answer(self, word):
        line = self.receivers.stdout.readline().split()
        assert line and line[0] == word, line
        return line[1:]

    def play(self, on):
        """Starts or stops the tone module; when started, the time the request
        went out (CLOCK_MONOTONIC, ns)."""
        if on == self.playing:
            return None
        self._ask(self.tone, 'start' if on else 'stop')
        answer = self.tone.stdout.readline().split()
        assert answer and answer[0] in ('started', 'stopped'), 'the tone module: %s' % answer
        self.playing = on
        return int(answer[1]) if on else None

    def play_steadily(self, on):
        """A player streaming a tone into the sink for the CPU rounds: the
        same for every sound server, PipeWire's included, which has no tone
        module."""
        if self.player:
            self.player.kill()
            self.player.wait()
            self.player = None
        if on:
            self.player = subprocess.Popen(
                ['pacat', '--playback', '--format=float32le', '--rate=44100', '--channels=2',
                 tone_file(SECONDS + 5)], env=self.server.env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def received(self):
        self._ask(self.receivers, 'bytes')
        return [int(b) for b in self._answer('bytes')]

    def run_time_ns(self):
        """The run time of each contender's processes, in ns; orlune.exe's
        with Wine's server beside it."""
        run_times = [sum(run_time_ns(pid) for pid in pids) for pids in self.pids]
        if self.wine:
            run_times[0] += sum(run_time_ns(pid) for pid in wineserver_pids())
        return run_times

    def measure_cpu(self, playing):
        """CPU seconds per minute of audio received, for each contender."""
        self.play_steadily(playing)
        time.sleep(3)  # past the tone's start, and the null sink's
        run_time, received = self.run_time_ns(), self.received()
        time.sleep(SECONDS)
        run_time_after, received_after = self.run_time_ns(), self.received()
        return [(t1 - t0) / 1e9 * 60 / max((r1 - r0) / BYTES_PER_SECOND, 1e-9)
                for t0, t1, r0, r1 in zip(run_time, run_time_after, received, received_after)]

    def tone_starts(self, trials):
        """For each contender, the times from a tone's start request to its
        first sample at the receiver, in ms."""
        self.play(False)
        delays = [[] for _ in self.names]
        for _ in range(trials):
            self._ask(self.receivers, 'arm')
            self._answer('armed')
            time.sleep(random.uniform(0, 0.010))  # a random offset against the pass
            sent = self.play(True)
            for each, arrived in zip(delays, self._answer('sound')):
                if int(arrived) > 0:
                    each.append((int(arrived) - sent) / 1e6)
            self.play(False)
        return delays

    def peak_rss_kb(self):
        return [sum(peak_rss_kb(pid) for pid in pids) for pids in self.pids]

    def end(self):
        self.play_steadily(False)
        for process in self.processes + [self.tone, self.receivers]:
            process.kill()
            process.wait()


def tone_file(seconds):
    """A file of `seconds` of a 1 kHz tone at half scale, made once."""
    path = os.path.join(tempfile.gettempdir(), 'orlune-bench-tone-%d-%d.raw' % (seconds, os.getpid()))
    if not os.path.exists(path):
        period = [0.5 * math.sin(2 * math.pi * i / 44.1) for i in range(441)]
        block = b''.join(struct.pack('<ff', v, v) for v in period)
        with open(path, 'wb') as out:
            out.write(block * int(seconds * 100))
    return path


def run_contest(build, programs, kind, path, rounds, trials):
    """CPU per minute of audio (tone playing, nothing playing) over `rounds`
    and the tone starts over `trials`, for each contender."""
    server = SoundServer(kind)
    network = Network(path)
    contest = None
    try:
        contest = Contest(build, programs, server, network)
        time.sleep(3)  # every contender connected and streaming
        playing, quiet = [], []
        for _ in range(rounds):
            playing.append(contest.measure_cpu(True))
            quiet.append(contest.measure_cpu(False))
        contest.play_steadily(False)
        starts = contest.tone_starts(trials) if trials else [[] for _ in contest.names]
        return {'names': contest.names, 'playing': list(zip(*playing)), 'quiet': list(zip(*quiet)),
                'starts': starts, 'rss': contest.peak_rss_kb()}
    finally:
        if contest:
            contest.end()
        network.remove()
        server.stop()


def spread(values):
    return '%.2f [%.2f..%.2f]' % (statistics.median(values), min(values), max(values))


def percentiles(values):
    if len(values) < 2:
        return 'n/a'
    cuts = statistics.quantiles(values, n=10)
    return '%.1f ms (%.1f..%.1f)' % (statistics.median(values), cuts[0], cuts[-1])


def ratios(values, references):
    """Each round's figure against the reference's in the same round."""
    return '%.2fx [%.2f..%.2f]' % (
        statistics.median(v / r for v, r in zip(values, references)),
        min(v / r for v, r in zip(values, references)),
        max(v / r for v, r in zip(values, references)))


def print_contest(title, result):
    print('%s: CPU s per minute of audio (every thread\'s run time, ns), median [min..max] of %d '
          'rounds of %g s; tone start p50 (p10..p90) of %d trials'
          % (title, len(result['playing'][0]), SECONDS, len(result['starts'][0])))
    print()
    print('| | CPU, tone playing | CPU, nothing playing | tone start | CPU against parec at 10 ms, '
          'playing | nothing playing |')
    print('|---|---|---|---|---|---|')
    reference = result['names'].index(COMPARISONS[1])
    for name, playing, quiet, starts in zip(result['names'], result['playing'], result['quiet'],
                                            result['starts']):
        print('| %s | %s | %s | %s | %s | %s |' % (
            name.replace('|', '\\|'), spread(playing), spread(quiet), percentiles(starts),
            ratios(playing, result['playing'][reference]), ratios(quiet, result['quiet'][reference])))
    print()
    builds = result['names'][:-len(COMPARISONS)]
    for name in builds[1:]:
        this, earlier = result['names'].index(builds[0]), result['names'].index(name)
        print('%s against %s, round by round: %s playing, %s nothing playing' % (
            builds[0], name, ratios(result['playing'][this], result['playing'][earlier]),
            ratios(result['quiet'][this], result['quiet'][earlier])))
    if builds[1:]:
        print()
    print('Peak RSS: ' + ', '.join('%s %.1f MB' % (name, kb / 1024)
                                   for name, kb in zip(result['names'], result['rss'])) +
          ' (orlune\'s ring: %d bytes)' % RING_BYTES)
    print()


class MonitorOnset:
    """The listening sink's monitor, read as it plays: when armed, the time
    (CLOCK_MONOTONIC, s) its first sound arrived, as the frame's place in
    the read that brought it tells."""

    def __init__(self, server):
        self.process = subprocess.Popen(
            ['parec', '-d', '@DEFAULT_MONITOR@', '--raw', '--format=float32le', '--rate=44100',
             '--channels=2', '--latency-msec=5'], env=server.env, stdout=subprocess.PIPE)
        self.armed = False
        self.onset = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            data = self.process.stdout.read1(65536)
            if not data:
                return
            arrived = time.monotonic()
            frames = len(data) // 8
            left = struct.unpack('<%df' % (2 * frames), data[:8 * frames])[0::2]
            if not self.armed:
                continue
            for i, sample in enumerate(left):
                if abs(sample) > 1e-3:
                    self.onset = arrived - (frames - 1 - i) / 44100
                    self.armed = False
                    break

    def arm(self):
        self.onset = None
        self.armed = True

    def end(self):
        self.process.kill()
        self.process.wait()


def listening_server():
    """A listening machine's sound server, kept running by a silent player:
    PulseAudio's null sink, left without a stream, first renders a new one
    only when a timer set for its longest latency (2 s) fires."""
    server = SoundServer('pulseaudio')
    keeper = subprocess.Popen(['pacat', '--raw', '--format=float32le', '--rate=44100',
                               '--channels=2', '--latency-msec=20', '/dev/zero'], env=server.env)
    time.sleep(2.5)
    return server, keeper


def playback_tone_starts(build, trials, path):
    """A tone started on the PC's sink to its first sample at a listening
    sink's monitor: orlune to tavrin --play, and parec | nc to nc -l | pacat,
    each into a listening server of its own, at 30 ms, on loopback or over
    the LAN-like link (the sound servers' sockets are reached from either
    side)."""
    pc = SoundServer('pulseaudio')
    listening = [listening_server() for _ in PLAYBACK_RECEIVERS]
    network = Network(path)
    address = network.address
    ports = [str(random.randint(20000, 40000)) for _ in listening]
    pacat = 'pacat --raw --format=float32le --rate=44100 --channels=2 --latency-msec=30'
    processes = [
        subprocess.Popen(network.receiving + [build + '/tavrin', '--bind', address, '--port',
                                              ports[0], '--play'],
                         env=listening[0][0].env, stdout=subprocess.DEVNULL),
        subprocess.Popen(network.receiving + ['sh', '-c', 'exec nc -l %s %s | %s'
                                              % (address, ports[1], pacat)],
                         env=listening[1][0].env)]
    time.sleep(0.5)
    processes += [
        subprocess.Popen(network.sending + [build + '/orlune', address, ports[0]], env=pc.env,
                         stdout=subprocess.DEVNULL),
        subprocess.Popen(network.sending + ['sh', '-c', 'exec %s --latency-msec=10 | nc -N %s %s'
                                            % (' '.join(PAREC), address, ports[1])], env=pc.env)]
    tone = subprocess.Popen([build + '/bench/orlune_tone_starter'], env=pc.env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    monitors = [MonitorOnset(server) for server, _ in listening]
    delays = [[] for _ in monitors]
    try:
        time.sleep(3)
        for _ in range(trials):
            for monitor in monitors:
                monitor.arm()
            time.sleep(random.uniform(0, 0.010))
            tone.stdin.write('start\n')
            tone.stdin.flush()
            started = int(tone.stdout.readline().split()[1]) / 1e9
            time.sleep(0.6)
            for monitor, each in zip(monitors, delays):
                if monitor.onset is not None:
                    each.append((monitor.onset - started) * 1000)
            tone.stdin.write('stop\n')
            tone.stdin.flush()
            tone.stdout.readline()
            time.sleep(0.6)
    finally:
        for monitor in monitors:
            monitor.end()
        for process in processes + [tone] + [keeper for _, keeper in listening]:
            process.kill()
            process.wait()
        network.remove()
        for server in [pc] + [server for server, _ in listening]:
            server.stop()
    return delays


def print_playback(build, earlier_tavrins):
    print('Live playback, each receiver into a private sound server of its own at 30 ms, '
          'measured at its sink\'s monitor:')
    print()
    print('| | tone start to its first sample at the listening sink, p50 (p10..p90) of %d '
          'trials: loopback | LAN-like link |' % PLAY_TRIALS)
    print('|---|---|---|')
    senders = ['orlune to tavrin --play', 'parec --latency-msec=10 | nc to nc -l | pacat']
    paths = [playback_tone_starts(build, PLAY_TRIALS, path) for path in ('loopback', 'lan')]
    for name, loopback, lan in zip(senders, *paths):
        print('| %s | %s | %s |' % (name.replace('|', '\\|'), percentiles(loopback),
                                   percentiles(lan)))
    print()
    print('| receiver | sender\'s clock | latency at the start | after %g s | gaps |' % DRIFT_SECONDS)
    print('|---|---|---|---|---|')
    for ppm in ('+500', '-500'):
        rows = subprocess.check_output([build + '/bench/orlune_playback_bench', 'drift', ppm,
                                        str(DRIFT_SECONDS)], text=True)
        print(rows.replace('nc -l | pacat', 'nc -l \\| pacat'), end='')
    print()
    print('| receiver | CPU per minute of audio (%g s) |' % PLAY_SECONDS)
    print('|---|---|')
    rows = subprocess.check_output([build + '/bench/orlune_playback_bench', 'cpu',
                                    str(PLAY_SECONDS)], text=True)
    print(rows.replace('nc -l | pacat', 'nc -l \\| pacat'), end='')
    print()
    print('Over a link between two network namespaces (vde_switch and wirefilter for delay and '
          'jitter, nftables for loss; Reno on the sender), every receiver at once, %g s each:'
          % PLAY_SECONDS)
    print()
    print(subprocess.check_output([build + '/bench/orlune_playback_bench', 'link',
                                   str(PLAY_SECONDS)] + earlier_tavrins, text=True))
    if shutil.which('chromium'):
        print('In a browser (Debian\'s Chromium, headless, into a private sound server), beside '
              'the players on the sound server, on loopback, %g s; then tavrin --web\'s CPU with '
              '%s browsers, each into a server of its own:'
              % (PLAY_SECONDS, ' and '.join(map(str, BROWSERS))))
        print()
        print(subprocess.check_output([build + '/bench/orlune_playback_bench', 'browser',
                                       str(PLAY_SECONDS), ','.join(map(str, BROWSERS))] + earlier_tavrins,
                                      text=True))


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
    build = sys.argv[1]
    linux = [('orlune', os.path.abspath(build + '/orlune'))]
    linux += [('orlune ' + rev, os.path.abspath(path))
              for rev, path in (argument.split('=', 1) for argument in sys.argv[3:])]
    windows = [('orlune.exe', os.path.abspath(sys.argv[2]))]
    print('orlune benchmarks, %s, %s, %d cores' % (time.strftime('%Y-%m-%d'), os.uname().nodename,
                                                  os.cpu_count()))
    print()
    for title, programs, kind, path, trials in (
            ('PulseAudio, loopback', linux, 'pulseaudio', 'loopback', TRIALS),
            ('PulseAudio, LAN-like link (veth, MTU 1500)', linux, 'pulseaudio', 'lan', TRIALS),
            ('PipeWire, loopback', linux, 'pipewire', 'loopback', 0),
            ('orlune.exe under Wine 10 (Wine\'s server counted with it), PulseAudio, loopback',
             windows, 'pulseaudio', 'loopback', TRIALS // 2)):
        print_contest(title, run_contest(build, programs, kind, path, ROUNDS, trials))

    print_playback(build, ['%s=%s' % (name.split(' ', 1)[1], os.path.join(os.path.dirname(path), 'tavrin'))
                           for name, path in linux[1:]])
    for optional in ('orlune_resampler_bench', 'orlune_tempo_bench'):
        program = build + '/bench/' + optional
        if os.path.exists(program):
            print(subprocess.check_output([program], text=True))

    latencies = [added_latency(build) for _ in range(RUNS)]
    rates = pump_throughput(build)
    print('Scripted engine, median of %d runs:' % RUNS)
    print()
    print('| Figure | orlune | Comparison |')
    print('|---|---|---|')
    print('| added latency, packet available to its first byte at the receiver (scripted engine, 2,000 packets) '
          '| p50 %.1f ms, p99 %.1f ms, max %.1f ms | floor: the capture thread\'s 10 ms pass |'
          % (median_of(latencies, 'p50'), median_of(latencies, 'p99'), median_of(latencies, 'max')))
    print('| pump throughput, writer as fast as it goes, reader draining on loopback '
          '| %.0f MB/s | plain send loop of %d-byte sends: %.0f MB/s |'
          % (rates.get('PumpThroughput', 0), RING_BYTES, rates.get('PlainSendLoop', 0)))


if __name__ == '__main__':
    try:
        main()
    finally:
        for name in os.listdir(tempfile.gettempdir()):
            if name.startswith('orlune-bench-tone-') and name.endswith('-%d.raw' % os.getpid()):
                os.remove(os.path.join(tempfile.gettempdir(), name))
