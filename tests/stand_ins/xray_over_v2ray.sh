#!/bin/sh
# Installed as `xray` for the Linux tests: Debian's v2ray 4.34 is a real proxy core that reads
# the same configurations, so only the command lines and the statistics' printed form need
# translating. Every command line the session gives Xray has a branch below; anything else is
# refused with exit code 2, so that a changed command line shows up as a test failure.
set -eu

PATH=$PATH:/usr/bin:/usr/local/bin

me=xray
usage() {
  {
    echo "$me (stand-in over v2ray): unsupported command line"
    echo "usage: $me run -test -config PATH"
    echo "       $me [run] -config PATH"
    echo "       $me api statsquery (-server=HOST:PORT | -s HOST:PORT) [-pattern TEXT]"
    echo "       $me version | -version"
  } >&2
  exit 2
}

need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "$me: $1 is missing; scripts/install-deps.sh installs the v2ray package" >&2
  exit 127
}

# Xray looks for geoip.dat and geosite.dat in XRAY_LOCATION_ASSET, else next to its own
# executable; v2ray would look next to /usr/bin/v2ray, where the files never are.
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)
V2RAY_LOCATION_ASSET=${XRAY_LOCATION_ASSET:-${V2RAY_LOCATION_ASSET:-$here}}
export V2RAY_LOCATION_ASSET

version_line() {
  need v2ray
  core=$(v2ray -version | sed -n 1p)
  number=$(printf '%s\n' "$core" |
    awk '{
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^v?[0-9]+\.[0-9]+\.[0-9]+$/) { sub(/^v/, "", $i); print $i; exit }
      }
    }')
  if [ -z "$number" ]; then
    echo "$me: no version number in: $core" >&2
    exit 1
  fi
  echo "Xray $number (stand-in over V2Ray $number)"
}

# Reads `v2ctl api ... QueryStats` output (protobuf text: `stat: <`, `name: "..."`, an optional
# `value: N` that is left out when zero, `>`) and prints it as Xray prints statistics: one line
# when $1 is "line", one member per line when $1 is "members". Names keep their quoted form:
# the text format's \", \\, \n, \r and \t mean the same in JSON, but it writes every byte
# outside printable ASCII (UTF-8 in a tag) as a three-digit octal escape, which JSON lacks.
convert_stats() {
  LC_ALL=C awk -v form="$1" '
    function json_name(text, out, i, c, n) {
      out = ""
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "\\" && substr(text, i + 1, 3) ~ /^[0-7][0-7][0-7]$/) {
          n = substr(text, i + 1, 1) * 64 + substr(text, i + 2, 1) * 8 + substr(text, i + 3, 1)
          out = out (n < 32 ? sprintf("\\u%04x", n) : sprintf("%c", n))
          i += 3
        } else if (c == "\\") {
          out = out substr(text, i, 2)
          i++
        } else {
          out = out c
        }
      }
      return out
    }
    function emit() {
      if (form == "line") {
        printf "%s{\"name\": %s, \"value\": %s}", (count ? ", " : ""), name, value
      } else {
        if (count) print "    },"
        print "    {"
        printf "      \"name\": %s,\n", name
        printf "      \"value\": %s\n", value
      }
      count++
    }
    BEGIN {
      count = 0
      if (form == "line") printf "{\"stat\": ["; else { print "{"; print "  \"stat\": [" }
    }
    /^[ \t]*stat[ :]*[<{][ \t]*$/ { inside = 1; name = ""; value = "0"; next }
    inside && /^[ \t]*name:/ {
      name = $0
      sub(/^[ \t]*name:[ \t]*/, "", name)
      name = json_name(name)
      next
    }
    inside && /^[ \t]*value:/ { value = $2; next }
    inside && /^[ \t]*[>}][ \t]*$/ { inside = 0; if (name != "") emit(); next }
    END {
      if (form == "line") print "]}"
      else { if (count) print "    }"; print "  ]"; print "}" }
    }'
}

stats_query() {
  server=
  pattern=
  form=line
  while [ $# -gt 0 ]; do
    case $1 in
      -server=* | --server=* | -s=*) server=${1#*=} ;;
      -server | --server | -s)
        [ $# -ge 2 ] || usage
        server=$2
        shift
        ;;
      -pattern=* | --pattern=*)
        pattern=${1#*=}
        form=members
        ;;
      -pattern | --pattern)
        [ $# -ge 2 ] || usage
        pattern=$2
        form=members
        shift
        ;;
      *) usage ;;
    esac
    shift
  done
  [ -n "$server" ] || usage
  need v2ctl
  quoted=$(printf '%s' "$pattern" | sed 's/[\\"]/\\&/g')
  # Captured whole first, so that a failed query prints nothing on standard output and its
  # exit code (v2ctl's own) is what the caller sees.
  status=0
  reply=$(v2ctl api --server="$server" StatsService.QueryStats \
    "pattern: \"$quoted\" reset: false") || status=$?
  [ "$status" -eq 0 ] || exit "$status"
  printf '%s\n' "$reply" | convert_stats "$form"
}

# Runs the core or only checks its configuration; exec, so that the pid our caller holds is
# the core's own and ending it ends the core.
core() {
  test_only=
  config=
  while [ $# -gt 0 ]; do
    case $1 in
      -test) test_only=-test ;;
      -config=* | -c=*) config=${1#*=} ;;
      -config | -c)
        [ $# -ge 2 ] || usage
        config=$2
        shift
        ;;
      *) usage ;;
    esac
    shift
  done
  [ -n "$config" ] || usage
  need v2ray
  if [ -n "$test_only" ]; then
    exec v2ray -test -config "$config"
  fi
  exec v2ray -config "$config"
}

[ $# -ge 1 ] || usage
case $1 in
  run)
    shift
    core "$@"
    ;;
  -test | -config | -config=* | -c | -c=*) core "$@" ;;
  api)
    if [ $# -lt 2 ] || [ "$2" != statsquery ]; then usage; fi
    shift 2
    stats_query "$@"
    ;;
  version | -version | --version)
    [ $# -eq 1 ] || usage
    version_line
    ;;
  *) usage ;;
esac
