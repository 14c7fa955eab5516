#!/usr/bin/env bash
# Serves the web page (dist/web, as scripts/build-web.sh leaves it) on
# 127.0.0.1 only, to try it in a browser:
#
#   scripts/serve-web.sh [--port N] [DIR]     (port 8080 unless given; 0: any free one)
#
# Every answer carries the page's Content-Security-Policy as a header (the
# page has it as a meta tag too), .wasm goes as application/wasm, and the
# first line printed says where it listens: "Serving DIR at http://127.0.0.1:PORT/".
set -euo pipefail
cd "$(dirname "$0")/.."
port=8080
dir=dist/web
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="$2"; shift 2 ;;
    --port=*) port="${1#--port=}"; shift ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) dir="$1"; shift ;;
  esac
done
if [ ! -f "$dir/index.html" ]; then
  echo "serve-web.sh: $dir/index.html not found; build the page first (scripts/build-web.sh)" >&2
  exit 1
fi
exec python3 - "$dir" "$port" <<'PY'
import functools
import http.server
import sys

CSP = ("default-src 'self'; script-src 'self' blob: 'wasm-unsafe-eval'; worker-src 'self' blob:; "
       "img-src 'self' blob: data:; connect-src 'self'; style-src 'self'; object-src 'none'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      '.wasm': 'application/wasm', '.js': 'text/javascript',
                      '.html': 'text/html; charset=utf-8', '.css': 'text/css'}

    def end_headers(self):
        self.send_header('Content-Security-Policy', CSP)
        self.send_header('X-Content-Type-Options', 'nosniff')
        self.send_header('Referrer-Policy', 'no-referrer')
        self.send_header('Cache-Control', 'no-cache')
        super().end_headers()

    def log_message(self, format, *args):
        sys.stderr.write('%s %s\n' % (self.log_date_time_string(), format % args))


root, port = sys.argv[1], int(sys.argv[2])
server = http.server.ThreadingHTTPServer(('127.0.0.1', port), functools.partial(Handler, directory=root))
print('Serving %s at http://127.0.0.1:%d/' % (root, server.server_address[1]), flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
PY
