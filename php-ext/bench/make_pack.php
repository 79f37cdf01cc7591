<?php
// Writes a rule pack with N rules on base64_decode, none of which fires for the benchmark's
// calls: each rule wants its own marker text in the first parameter.
//   php make_pack.php N > pack.yaml
//   php make_pack.php N spread > pack.yaml   (rules file only: the same rules spread over
//                                             eight functions, rule i on function i % 8)
$n = (int)($argv[1] ?? 1);
if (($argv[2] ?? '') === 'spread') {
    // None of them is called by unhooked_loop.php or app.php, base64_decode aside.
    $spread = ['str_rot13' => 'q', 'ucfirst' => 'u', 'lcfirst' => 'l', 'base64_decode' => 'b', 'nl2br' => 'n',
               'soundex' => 's', 'metaphone' => 'm', 'quotemeta' => 'k'];
    $names = array_keys($spread);
    echo "signature: ", 2026122200 + $n, "\nfunctions:\n";
    foreach ($spread as $name => $letter)
        echo "  - {name: $name, letter: $letter}\n";
    echo "rules:\n";
    for ($i = 1; $i <= $n; ++$i) {
        $name = $names[$i % 8];
        $letter = $spread[$name];
        echo "  - id: ", 10000 + $i, "\n    message: Bench rule $i\n    subject: {regex: '$letter\\|'}\n";
        echo "    arg0: {regex: 'zarn-bench-$i-'}\n    functions: [$name]\n    level: 1\n";
    }
    echo "groups:\n  - {id: 100, name: common, always: true, rules: [",
        implode(', ', array_map(fn($i) => 10000 + $i, range(1, $n))), "]}\n";
    exit(0);
}
$ids = range(1, $n);
echo "signature: ", 2026122100 + $n, "\n";
echo "functions:\n";
echo "  - {name: base64_decode, letter: b, flags: 0x20}\n";
// Hooked without rules of their own, for the application-like script.
foreach (['file_put_contents' => 'p', 'file_get_contents' => 'g', 'fopen' => 'f', 'include' => 'i',
          'include_once' => 'i', 'require' => 'r', 'require_once' => 'r'] as $name => $letter)
    echo "  - {name: $name, letter: $letter}\n";
echo "rules:\n";
foreach ($ids as $i) {
    $id = 10000 + $i;
    echo "  - id: $id\n    message: Bench rule $i\n    subject: {regex: 'b\\|'}\n";
    echo "    arg0: {regex: 'zarn-bench-$i-'}\n    functions: [base64_decode]\n    level: 1\n";
}
echo "groups:\n  - {id: 100, name: common, always: true, rules: [", implode(', ', array_map(fn($i) => 10000 + $i, $ids)), "]}\n";
echo "pd_database:\n  signature: ", 2026122100 + $n, "\n";
echo "  bits: [", implode(', ', array_map(fn($i) => "m$i", $ids)), "]\n";
echo "  initial_bits: [active, arg_not_excluded, script_not_excluded, not_read_only]\n";
echo "  groups:\n    common: {id: 100, always: true}\n";
echo "  databases:\n    markers:\n";
foreach ($ids as $i)
    echo "      - {match: 'zarn-bench-$i-', bit: m$i}\n";
echo "  records:\n    base64_decode:\n      param0_database: markers\n      candidates:\n";
foreach ($ids as $i)
    echo "        - {id: ", 10000 + $i, ", group: common, level: 1, message: Bench rule $i, when: [m$i]}\n";
