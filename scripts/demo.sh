#!/usr/bin/env bash
# The main job on the built-in example data, inside a temporary root (nothing is written to
# the system directories):
#   1. zarn-pack builds every data file of the example rule pack (examples/pack.yaml), and the
#      filter compiler compiles the pack's exclusion list and test-matches two paths;
#   2. zarn-replay replays the example traces (examples/traces/) as a PHP worker would run
#      them, once with the pd database and once with the rules files, and prints what the
#      library decided for every request and hooked call, after a note on what each trace
#      should show, what the columns mean and why the two rule sources differ on one call.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target zarn-pack pd-combined-compile zarn-replay >/dev/null

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ZARN_ROOT="$root"

echo "== zarn-pack examples/pack.yaml"
build/packer/zarn-pack examples/pack.yaml "$root"
(cd "$root" && find . -type f ! -path './marks/*' -printf '%10s  %P\n' | sort -k2)
echo "$(find "$root/marks" -type f | wc -l) danger marks in marks/"

echo
echo "== pd-combined-compile (exclusion list: $(wc -l <"$root/etc/sysconfig/tessark/malware-filters-admin-conf/pd-combined.txt") patterns)"
for subject in /tmp/sess_1f2e.php /var/www/shop/index.php; do
  build/tool/pd-combined-compile "$subject"
done

cat <<'EOF'

== What the replays below show
Each trace is a recorded PHP request: a request start, then the hooked calls it made.
  eval.jsonl         base64_decode, then eval of the decoded text: HIT 10003 (code injection).
                     The second eval runs code that itself decodes and evaluates more code:
                     see "the two rule sources" below.
  include.jsonl      include of a file a scan marked dangerous: HIT 10012; require_once of a
                     file in /tmp: HIT 10012 too, since the exclusion list names /tmp as a
                     place no code comes from.
  mail.jsonl         connection after connection to port 25 of a mail server: HIT 10007 each.
  ordinary.jsonl     an ordinary page: every call passes; strlen is "unhooked" (the pack does
                     not hook it, so in PHP the library never sees it).
  upload.jsonl       an upload stored as a .php file (10001), then PHP code written to a file
                     by the script (10002).
  whitelisted.jsonl  the same kinds of calls from scripts the rules whitelist trusts with
                     them: they pass, and --explain names the whitelist entry that let them.

Columns: line (in the trace file); script (the current PHP file, shortened from the left);
function ("(request)" for the request-start check); verdict (HIT, pass, or unhooked); rule
and message (the rule that fired, or with --explain in brackets what let the call pass: no
rule, a whitelist entry, a false-positive rule, the exclude list); recognizer (the part of
the library that decided); class (the rule's class); action (what the PHP extension does:
1 stops the call, 0 lets it run).

The two rule sources: the pd database (.rules.v2, used when it loads) and the rules file
(.rules, --source rules) are built from the same pack and agree on every call but one. The
second eval of eval.jsonl evaluates code that decodes and evaluates more code. Only the pd
database has a rule for that (10015, a pattern over the evaluated text itself); the rules
file's eval rules look at the order of the calls, and this eval follows an eval, not a
base64_decode. So the pd database gives HIT 10015 there, and the rules file lets it pass.
EOF

traces=(examples/traces/*.jsonl)
for source in pd rules; do
  echo
  echo "== zarn-replay --source $source --explain ${traces[*]}"
  build/replay/zarn-replay --root "$root" --source "$source" --explain "${traces[@]}"
done
