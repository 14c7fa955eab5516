#!/usr/bin/python3
"""The measuring and the table of bench/compare.sh. Facts are appended to a
file of JSON lines (ROWS), one record per fact; `table` reads them back.

  compare-helper.py info ROWS NAME PATH
      screen size and image count of a GIF, or of every *.gif in a folder;
      the limits for NAME from targets.tsv beside PATH, if there is one.
  compare-helper.py measure ROWS NAME TOOL RUNS LIMIT TMPDIR OUTDIR -- CMD...
      runs CMD RUNS times (only once if the first run took more than LIMIT
      seconds; 0 is no limit), each time with TMPDIR and OUTDIR new and empty,
      and records the median wall time and the worst of the rest (below).
  compare-helper.py result ROWS NAME TOOL CHECKER < pairs
      reads "SRC<TAB>OUT" lines; records the total size of the OUT files and
      how many of them CHECKER (check-reversal.py, run in this process so
      that Python starts once for a thousand files) finds exact.
  compare-helper.py table ROWS [--markdown]
      prints the table, the medians and the targets missed.

What `measure` takes from one run, and how:
  wall        perf_counter from the start of /usr/bin/time to its end; the
              start of /usr/bin/time itself is in it, the same for every tool.
  peak MB     "Maximum resident set size" of /usr/bin/time -v.
  tmp peak    the largest total, over samples every 10 ms, of the sizes of the
              files that the process tree holds open in TMPDIR or in /tmp
              (glibc's tmpfile() puts its files in /tmp whatever TMPDIR says,
              removed at once, living only through their handle), plus the
              files present in TMPDIR. With a tmpfs there this would be memory
              that the resident size does not show. A peak shorter than 10 ms
              can be missed.
  tmp written "File system outputs" of /usr/bin/time -v, x 512: what the
              process wrote into files on disk, counted when the pages were
              dirtied, so a file written and removed before it reached the
              disk counts too, rounded up to whole pages per file. A tmpfs is
              not counted, so with the output folder and the standard streams
              on one (compare.sh puts them in /dev/shm), it is what went to
              the temporary folders: the per-frame PNG round trip and the spill
              files.
  leftovers   files left in TMPDIR after the run, "temp.png" not counted.
"""
import contextlib
import io
import json
import os
import runpy
import shutil
import stat
import statistics
import struct
import subprocess
import sys
import threading
import time


def record(rows, **fact):
    with open(rows, 'a') as f:
        f.write(json.dumps(fact) + '\n')


# ---------------------------------------------------------------------------
# info

def gif_shape(path):
    """(width, height, images) read from the records; images counted up to
    the trailer or the first damaged record."""
    with open(path, 'rb') as f:
        b = f.read()
    if b[:3] != b'GIF' or len(b) < 13:
        return 0, 0, 0
    w, h, flags = struct.unpack('<HHB', b[6:11])
    p = 13 + (3 * (2 << (flags & 7)) if flags & 0x80 else 0)
    images = 0
    while p < len(b):
        t = b[p]
        if t == 0x21:
            q = p + 2
        elif t == 0x2C and p + 10 <= len(b):
            iflags = b[p + 9]
            q = p + 10 + (3 * (2 << (iflags & 7)) if iflags & 0x80 else 0) + 1
            images += 1
        else:
            break
        while q < len(b) and b[q]:
            q += 1 + b[q]
        p = q + 1
    return w, h, images


def targets_for(path, name):
    table = os.path.join(os.path.dirname(os.path.abspath(path.rstrip('/'))), 'targets.tsv')
    if not os.path.exists(table):
        return {}
    keys = ('max_s', 'max_peak_mb', 'max_ms_per_frame', 'max_ms_per_file')
    with open(table) as f:
        for line in f:
            cells = line.rstrip('\n').split('\t')
            if cells and cells[0] == name:
                found = {k: float(v) for k, v in zip(keys, cells[1:5]) if v != '-'}
                # "lossy": frames of more than 256 colours, which the GIF
                # writer reduces; an inexact output is then no failure.
                if len(cells) > 5 and cells[5] == 'lossy':
                    found['lossy'] = 1
                return found
    return {}


def cmd_info(rows, name, path):
    if os.path.isdir(path):
        files = sorted(os.path.join(path, n) for n in os.listdir(path) if n.endswith('.gif'))
        shapes = [gif_shape(f) for f in files]
        ws = [s[0] for s in shapes] or [0]
        hs = [s[1] for s in shapes] or [0]
        size = f'{min(ws)}..{max(ws)} x {min(hs)}..{max(hs)}'
        record(rows, kind='info', row=name, batch=True, files=len(files), size=size,
               frames=sum(s[2] for s in shapes), targets=targets_for(path, name))
    else:
        w, h, n = gif_shape(path)
        record(rows, kind='info', row=name, batch=False, files=1, size=f'{w} x {h}', frames=n,
               targets=targets_for(path, name))


# ---------------------------------------------------------------------------
# measure

def descendants(pid):
    found, stack = [], [pid]
    while stack:
        p = stack.pop()
        found.append(p)
        try:
            for task in os.listdir(f'/proc/{p}/task'):
                with open(f'/proc/{p}/task/{task}/children') as f:
                    stack.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def tmp_bytes(root, tmpdir, prefixes, ignore):
    sizes = {}
    for p in descendants(root):
        try:
            fds = os.listdir(f'/proc/{p}/fd')
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f'/proc/{p}/fd/{fd}')
                if not target.startswith(prefixes) or target == ignore:
                    continue
                st = os.stat(f'/proc/{p}/fd/{fd}')
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode):
                sizes[(st.st_dev, st.st_ino)] = st.st_size
    for folder, _, files in os.walk(tmpdir):
        for n in files:
            try:
                st = os.lstat(os.path.join(folder, n))
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode):
                sizes[(st.st_dev, st.st_ino)] = st.st_size
    return sum(sizes.values())


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def run_once(command, tmpdir, timefile):
    prefixes = (tmpdir + '/', '/tmp/')
    env = dict(os.environ, TMPDIR=tmpdir)
    start = time.perf_counter()
    proc = subprocess.Popen(['/usr/bin/time', '-v', '-o', timefile] + command, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    peak = 0
    done = threading.Event()

    def watch():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, tmp_bytes(proc.pid, tmpdir, prefixes, timefile))
            done.wait(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    status = proc.wait()
    wall = time.perf_counter() - start
    done.set()
    watcher.join()
    rss = written = 0
    with open(timefile) as f:
        for line in f:
            key, _, value = line.strip().rpartition(': ')
            if key == 'Maximum resident set size (kbytes)':
                rss = int(value)
            elif key == 'File system outputs':
                written = int(value) * 512
    os.remove(timefile)
    leftovers = sum(1 for _, _, files in os.walk(tmpdir) for n in files if n != 'temp.png')
    return {'wall': wall, 'rss_kb': rss, 'written': written, 'tmp_peak': peak, 'status': status,
            'leftovers': leftovers}


def cmd_measure(rows, name, tool, runs, limit, tmpdir, outdir, command):
    tmpdir = os.path.abspath(tmpdir)
    timefile = os.path.join(os.path.abspath(outdir) + '.time')
    results = []
    for r in range(int(runs)):
        fresh(tmpdir)
        fresh(outdir)
        results.append(run_once(command, os.path.realpath(tmpdir), timefile))
        print(f'  {name} {tool} run {r + 1}: {results[-1]["wall"]:.3f} s, '
              f'{results[-1]["rss_kb"] / 1024:.1f} MB', file=sys.stderr)
        if float(limit) > 0 and results[0]['wall'] > float(limit):
            break
    record(rows, kind='measure', row=name, tool=tool, runs=len(results), requested=int(runs),
           wall=statistics.median(r['wall'] for r in results),
           walls=[r['wall'] for r in results],
           rss_kb=max(r['rss_kb'] for r in results), written=max(r['written'] for r in results),
           tmp_peak=max(r['tmp_peak'] for r in results),
           status=next((r['status'] for r in results if r['status'] != 0), 0),
           leftovers=max(r['leftovers'] for r in results))


# ---------------------------------------------------------------------------
# result

def cmd_result(rows, name, tool, checker):
    pairs = [line.rstrip('\n').split('\t') for line in sys.stdin if line.strip()]
    out_bytes, missing, exact, checked, first_failure = 0, 0, 0, 0, ''
    for src, out in pairs:
        if not os.path.exists(out):
            missing += 1
            first_failure = first_failure or f'{os.path.basename(src)}: no output'
            continue
        out_bytes += os.path.getsize(out)
        if not checker:
            continue
        text = io.StringIO()
        saved = sys.argv
        sys.argv = [checker, src, out]
        code = 1
        try:
            with contextlib.redirect_stdout(text), contextlib.redirect_stderr(text):
                runpy.run_path(checker, run_name='__main__')
        except SystemExit as e:
            code = e.code or 0
        except Exception as e:  # the checker fails on what it cannot read
            text.write(f'{type(e).__name__}: {e}')
        finally:
            sys.argv = saved
        checked += 1
        if code == 0:
            exact += 1
        elif not first_failure:
            said = text.getvalue().strip().splitlines()
            first_failure = said[-1] if said else f'{os.path.basename(src)}: checker failed'
    record(rows, kind='result', row=name, tool=tool, files=len(pairs), missing=missing,
           out_bytes=out_bytes, checked=checked if checker else None, exact=exact,
           failure=first_failure)
    if first_failure:
        print(f'  {name} {tool}: {first_failure}', file=sys.stderr)


# ---------------------------------------------------------------------------
# table

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def cmd_table(rows, markdown):
    info, meas, res, order = {}, {}, {}, []
    with open(rows) as f:
        for line in f:
            fact = json.loads(line)
            if fact['kind'] == 'info':
                info[fact['row']] = fact
                # A row measured again replaces the earlier measurement.
                if fact['row'] not in order:
                    order.append(fact['row'])
            elif fact['kind'] == 'measure':
                meas[(fact['row'], fact['tool'])] = fact
            else:
                res[(fact['row'], fact['tool'])] = fact
    tools = []
    for (_, tool) in list(meas) + list(res):
        if tool not in tools:
            tools.append(tool)
    others = [t for t in tools if t not in ('zintaro', 'gifsicle', 'floor')]
    have_ours = 'zintaro' in tools
    have_gifsicle = 'gifsicle' in tools
    have_floor = 'floor' in tools

    def exact_of(row, tool):
        r = res.get((row, tool))
        m = meas.get((row, tool))
        if r is None:
            return None
        if (m and m['status'] != 0) or r['missing']:
            return False
        if r['checked'] is None:
            return None
        return r['exact'] == r['files']

    def exact_text(row, tool):
        r = res.get((row, tool))
        m = meas.get((row, tool))
        if r is None:
            return ''
        if m and m['status'] != 0 and r['missing'] == r['files']:
            return 'failed'
        if r['checked'] is None:
            return '-'
        if r['files'] == 1 and r['exact'] == 1:
            return 'yes'
        if r['files'] == 1:
            return 'no (> 256 colours)' if info[row]['targets'].get('lossy') else 'NO'
        return f"{r['exact']}/{r['files']}"

    def secs(v):
        return '' if v is None else (f'{v:.3f}' if v < 10 else f'{v:.1f}')

    def mb(kb):
        return '' if kb is None else f'{kb / 1024:.1f}'

    def mbytes(b):
        return '' if b is None else f'{b / 1e6:.1f}'

    def ratio(v):
        return '' if v is None else f'{v:.2f}'

    header = ['file', 'size', 'frames']
    if have_ours:
        header += ['ours s', 'ours ms/frame']
    if have_gifsicle:
        header += ['gifsicle s']
    if have_ours and have_gifsicle:
        header += ['time ratio']
    if have_floor:
        header += ['floor s']
    if have_ours and have_floor:
        header += ['ours / floor']
    if have_ours:
        header += ['ours MB']
    if have_gifsicle:
        header += ['gifsicle MB']
    if have_ours:
        header += ['ours tmp peak MB', 'ours tmp written MB', 'ours out bytes']
    if have_gifsicle:
        header += ['gifsicle out bytes']
    if have_ours and have_gifsicle:
        header += ['out ratio']
    if have_ours:
        header += ['ours exact']
    if have_gifsicle:
        header += ['gifsicle exact']
    for t in others:
        header += [f'{t} s', f'{t} MB', f'{t} out bytes', f'{t} exact']
    header += ['missed targets']

    table, ratios, out_ratios, floor_ratios, sums = [], [], [], [], {}
    single_run = []
    for row in order:
        i = info[row]
        z = meas.get((row, 'zintaro'))
        g = meas.get((row, 'gifsicle'))
        fl = meas.get((row, 'floor'))
        zr = res.get((row, 'zintaro'))
        gr = res.get((row, 'gifsicle'))
        for m in (z, g, fl):
            if m and m['runs'] < m['requested']:
                single_run.append(f"{row} ({m['tool']})")
        name = row + ('/' if i['batch'] else '')
        size = i['size'] + (f" ({i['files']} files)" if i['batch'] else '')
        cells = [name, size, f"{i['frames']:,}"]
        t_ratio = o_ratio = f_ratio = None
        if z and g and g['wall'] > 0:
            t_ratio = z['wall'] / g['wall']
        if z and fl and fl['status'] == 0 and fl['wall'] > 0:
            f_ratio = z['wall'] / fl['wall']
        if zr and gr and gr['out_bytes'] and exact_of(row, 'gifsicle') and exact_of(row, 'zintaro'):
            o_ratio = zr['out_bytes'] / gr['out_bytes']
        if have_ours:
            per_frame = z['wall'] * 1000 / i['frames'] if z and i['frames'] else None
            cells += [secs(z and z['wall']), '' if per_frame is None else f'{per_frame:.3f}']
        if have_gifsicle:
            cells += [secs(g and g['wall'])]
        if have_ours and have_gifsicle:
            cells += [ratio(t_ratio)]
        if have_floor:
            cells += [secs(fl and fl['wall'])]
        if have_ours and have_floor:
            cells += [ratio(f_ratio)]
        if have_ours:
            cells += [mb(z and z['rss_kb'])]
        if have_gifsicle:
            cells += [mb(g and g['rss_kb'])]
        if have_ours:
            cells += [mbytes(z and z['tmp_peak']), mbytes(z and z['written']),
                      f"{zr['out_bytes']:,}" if zr else '']
        if have_gifsicle:
            cells += [f"{gr['out_bytes']:,}" if gr else '']
        if have_ours and have_gifsicle:
            cells += [ratio(o_ratio)]
        if have_ours:
            cells += [exact_text(row, 'zintaro')]
        if have_gifsicle:
            cells += [exact_text(row, 'gifsicle')]
        for t in others:
            m, r = meas.get((row, t)), res.get((row, t))
            cells += [secs(m and m['wall']), mb(m and m['rss_kb']),
                      f"{r['out_bytes']:,}" if r else '', exact_text(row, t)]

        missed = []
        if t_ratio is not None and g['wall'] >= 0.2 and t_ratio > 1.0:
            missed.append('time > 1.0 x')
        if o_ratio is not None and o_ratio > 1.3:
            missed.append('bytes > 1.3 x')
        # Frames of more than 256 colours are reduced, which costs more.
        floor_limit = 3.0 if i['targets'].get('lossy') else 2.0
        if f_ratio is not None and fl['wall'] >= 0.2 and f_ratio > floor_limit:
            missed.append(f'floor > {floor_limit:g} x')
        if have_ours and exact_of(row, 'zintaro') is False and not i['targets'].get('lossy'):
            missed.append('NOT EXACT')
        if z and z['leftovers']:
            missed.append(f"{z['leftovers']} files left in TMPDIR")
        tg = i['targets']
        if z:
            if 'max_s' in tg and z['wall'] > tg['max_s']:
                missed.append(f"> {tg['max_s']:g} s")
            if 'max_peak_mb' in tg and z['rss_kb'] / 1024 > tg['max_peak_mb']:
                missed.append(f"> {tg['max_peak_mb']:g} MB")
            if 'max_ms_per_frame' in tg and z['wall'] * 1000 / max(i['frames'], 1) > tg['max_ms_per_frame']:
                missed.append(f"> {tg['max_ms_per_frame']:g} ms/frame")
            if 'max_ms_per_file' in tg and z['wall'] * 1000 / max(i['files'], 1) > tg['max_ms_per_file']:
                missed.append(f"{z['wall'] * 1000 / max(i['files'], 1):.2f} ms/file > "
                              f"{tg['max_ms_per_file']:g}")
        cells += ['; '.join(missed)]
        table.append(cells)
        if t_ratio is not None:
            ratios.append(t_ratio)
        if o_ratio is not None:
            out_ratios.append(o_ratio)
        if f_ratio is not None:
            floor_ratios.append(f_ratio)
        for key, value in (('zs', z and z['wall']), ('gs', g and g['wall']), ('fs', fl and fl['wall']), ('zm', z and z['rss_kb']),
                           ('gm', g and g['rss_kb'])):
            sums.setdefault(key, []).append(value)

    med = ['median', '', '']
    if have_ours:
        med += [secs(median(sums.get('zs', []))), '']
    if have_gifsicle:
        med += [secs(median(sums.get('gs', [])))]
    if have_ours and have_gifsicle:
        med += [ratio(median(ratios))]
    if have_floor:
        med += [secs(median(sums.get('fs', [])))]
    if have_ours and have_floor:
        med += [ratio(median(floor_ratios))]
    if have_ours:
        med += [mb(median(sums.get('zm', [])))]
    if have_gifsicle:
        med += [mb(median(sums.get('gm', [])))]
    if have_ours:
        med += ['', '', '']
    if have_gifsicle:
        med += ['']
    if have_ours and have_gifsicle:
        med += [ratio(median(out_ratios))]
    while len(med) < len(header):
        med.append('')
    table.append(med)

    if markdown:
        print('| ' + ' | '.join(header) + ' |')
        print('|' + '|'.join('---' if k < 2 else '--:' for k in range(len(header) - 1)) + '|---|')
        for cells in table:
            print('| ' + ' | '.join(c.replace('|', '\\|') for c in cells) + ' |')
    else:
        widths = [max(len(header[k]), *(len(c[k]) for c in table)) for k in range(len(header))]
        for cells in [header] + table:
            print('  '.join(c.ljust(widths[k]) if k < 2 or k == len(header) - 1 else c.rjust(widths[k])
                            for k, c in enumerate(cells)).rstrip())
    print()
    notes = []
    if ratios:
        m = median(ratios)
        notes.append(f'time ratio ours/gifsicle: median {m:.2f} over {len(ratios)} rows '
                     f"(target at most 0.6: {'met' if m <= 0.6 else 'MISSED'})")
    if out_ratios:
        m = median(out_ratios)
        notes.append(f'output bytes ours/gifsicle, rows where both are exact: median {m:.2f} over '
                     f"{len(out_ratios)} rows (target at most 1.0: {'met' if m <= 1.0 else 'MISSED'})")
    if floor_ratios:
        notes.append(f'time ratio ours/decode floor: median {median(floor_ratios):.2f}, largest '
                     f'{max(floor_ratios):.2f} over {len(floor_ratios)} rows (target at most 2, 3 where frames '
                     'are reduced, on rows where the floor takes at least 0.2 s)')
    if single_run:
        notes.append('measured once (first run over the -T limit): ' + ', '.join(single_run))
    for n in notes:
        print(('- ' if markdown else '') + n)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    what, args = sys.argv[1], sys.argv[2:]
    if what == 'info' and len(args) == 3:
        cmd_info(*args)
    elif what == 'measure' and len(args) > 8 and args[7] == '--':
        cmd_measure(*args[:7], args[8:])
    elif what == 'result' and len(args) == 4:
        cmd_result(*args)
    elif what == 'table' and len(args) in (1, 2):
        cmd_table(args[0], len(args) == 2 and args[1] == '--markdown')
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
