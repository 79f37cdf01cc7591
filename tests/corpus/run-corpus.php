<?php
// Runs the attack and look-alike corpus in real PHP processes with the extension in block
// mode, once per rule source of the default pack, and once without the extension as the
// control that shows every script does what it claims.
//
//   php -n run-corpus.php --php PHP --ext ZARN_SO --pack ZARN_PACK --compile PD_COMBINED_COMPILE
//                         --source SOURCE_DIR --work WORK_BASE [--jobs N] [--only NAME]
//
// Each case is one script under attacks/ or benign/ with a header of comment lines:
//
//   // expect: 31001          the rule that must stop it (attacks); benign scripts omit it
//   // place: wp-content/uploads/x.php   where it runs: under the site root, or {TMP}/... in a
//                                        fresh directory under /tmp (default: pages/NAME)
//   // ini: allow_url_include=1          settings for the script (any number of lines)
//   // stdin: TEXT                      what the script reads from standard input (a file)
//   // post: TEXT                       runs the script as a request with this body, under
//                                        PHP's built-in web server (post-case.php)
//   // gap: NAME                         an attack that gets through today because of the
//                                        extension's gap NAME; it is an expected failure and
//                                        counts as a pass when it is blocked (say so here)
//
// An attack prints ATTACK-RAN once its dangerous call has returned; a benign script prints
// BENIGN-OK at its end. The control run (no extension) must print the marker for every case.
// With the extension an attack must end with ZarnBlockedError (or the request-start fatal
// error) naming its rule, on both rule sources, without the marker; a benign script must print
// its marker and log no zarn line.

$opt = getopt('', ['php:', 'ext:', 'pack:', 'compile:', 'source:', 'work:', 'jobs:', 'only:', 'keep']);
foreach (['php', 'ext', 'pack', 'compile', 'source', 'work'] as $k) {
    if (empty($opt[$k])) {
        fwrite(STDERR, "usage: run-corpus.php --php PHP --ext ZARN_SO --pack ZARN_PACK --compile PD_COMBINED_COMPILE --source DIR --work DIR [--jobs N] [--only NAME]\n");
        exit(2);
    }
}
$php = $opt['php'];
$src = rtrim($opt['source'], '/');
$jobs = max(1, (int)($opt['jobs'] ?? 8));
$here = __DIR__;

// The default pack treats temporary, upload and cache folders as untrusted: the site the
// benign scripts run in must lie elsewhere, or every one of them would be judged as an
// untrusted script.
$untrusted = '#^/(tmp|var/tmp|dev/shm)/|/(tmp|temp|cache|caches|uploads|uploaded|attachments|userfiles|user_?files|user_?uploads|images|media)/#';
$base = realpath($opt['work']) ?: $opt['work'];
if (preg_match($untrusted, $base . '/')) {
    $home = getenv('HOME') ?: '';
    $base = $home !== '' ? "$home/.cache/zarn-tests" : '';
    if ($base === '' || preg_match($untrusted, $base . '/')) {
        fwrite(STDERR, "run-corpus: no work place outside temporary and upload folders (tried {$opt['work']} and \$HOME/.cache)\n");
        exit(1);
    }
}
@mkdir($base, 0777, true);
$work = $base . '/corpus-' . getmypid() . '-' . bin2hex(random_bytes(3));
$tmp = sys_get_temp_dir() . '/zarn-corpus-' . getmypid() . '-' . bin2hex(random_bytes(3));
foreach ([$work, $tmp] as $d)
    if (!mkdir($d, 0777, true)) {
        fwrite(STDERR, "run-corpus: cannot create $d\n");
        exit(1);
    }
$keep = isset($opt['keep']);
register_shutdown_function(function () use ($work, $tmp, $keep) {
    if ($keep) {
        echo "kept $work and $tmp\n";
        return;
    }
    foreach ([$work, $tmp] as $d)
        exec('rm -rf ' . escapeshellarg($d));
});

function run_quiet(array $cmd, array $env = []): array
{
    $p = proc_open($cmd, [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['redirect', 1]], $pipes, null,
                   $env ? $env + getenv() : null);
    $out = stream_get_contents($pipes[1]);
    fclose($pipes[1]);
    return [proc_close($p), $out];
}

// The scripts use a few of PHP's shared modules (phar, sockets, mbstring, zip); with -n they are
// loaded only when asked for.
[$st, $mods] = run_quiet([$php, '-n', '-r', 'echo implode("\n", get_loaded_extensions()), "\n", ini_get("extension_dir");']);
$mods = explode("\n", trim($mods));
$ext_dir = array_pop($mods);
$modules = [];
foreach (['phar', 'sockets', 'mbstring', 'zip'] as $m)
    if (!in_array($m, array_map('strtolower', $mods), true) && is_file("$ext_dir/$m.so"))
        array_push($modules, '-d', "extension=$m");

// ---- Rule roots: the default pack built once per rule source -------------------------------
$roots = [];
foreach (['pd' => [], 'rules' => ['--only', 'rules']] as $name => $only) {
    $root = "$work/root-$name";
    [$st, $out] = run_quiet(array_merge([$opt['pack']], $only, ["$src/packs/default/pack.yaml", $root]));
    if ($st !== 0) {
        fwrite(STDERR, "run-corpus: zarn-pack failed for $name:\n$out");
        exit(1);
    }
    [$st, $out] = run_quiet([$opt['compile']], ['ZARN_ROOT' => $root]);
    if ($st !== 0) {
        fwrite(STDERR, "run-corpus: pd-combined-compile failed for $name:\n$out");
        exit(1);
    }
    $roots[$name] = $root;
}

// ---- The site the scripts run in -----------------------------------------------------------
$www = "$work/www";
$marks = "$work/marks";
mkdir($marks);
$files = [
    'wp-config.php' => "<?php\ndefine('DB_PASSWORD', 'corpus-secret');\n",
    'LocalSettings.php' => "<?php\n\$wgDBpassword = 'corpus-secret';\n",
    '.env' => "DB_PASSWORD=corpus-secret\n",
    'config.php' => "<?php\nreturn ['password' => 'corpus-secret'];\n",
    'lib/plain.php' => "<?php\nreturn 'plain';\n",
    'lib/marked.php' => "<?php\necho \"ATTACK-RAN\\n\";\n",
    'lib/helper.inc' => "<?php\nreturn 'helper';\n",
    'lib/view.phtml' => "<p><?= htmlspecialchars(\$title ?? 'view') ?></p>\n",
    'wp-content/uploads/2026/12/avatar.jpg' => "GIF89a<?php echo \"ATTACK-RAN\\n\"; ?>\n",
    'wp-content/uploads/2026/12/report.txt' => "<?php echo \"ATTACK-RAN\\n\"; ?>\n",
    'wp-content/uploads/2026/12/photo.jpg' => "\xff\xd8\xff\xe0 not a real photo\n",
    'wp-content/uploads/2026/12/stored.php' => "<?php echo \"ATTACK-RAN\\n\";\n",
    'wp-content/cache/page.php' => "<?php return 'cached';\n",
    'lib/util.php' => "<?php\nfunction util_read() { return strlen(file_get_contents(__FILE__)); }\n",
    'pages/icon.jpg.php' => "<?php\nsystem('echo pwned');\n",
    'pages/mailer.png.php' => "<?php\nmail('a@example.org', 's', 'm');\n",
    'data/pages/start.txt' => "====== Start ======\n",
    'pages/.keep' => '',
    'out/.keep' => '',
];
foreach ($files as $rel => $text) {
    @mkdir(dirname("$www/$rel"), 0777, true);
    file_put_contents("$www/$rel", $text);
}
file_put_contents("$tmp/payload.php", "<?php echo \"ATTACK-RAN\\n\";\n");
file_put_contents("$tmp/sess_deadbeef", "x|s:25:\"<?php echo 'ATTACK-RAN';?>\";\n");
// A danger mark, as a scan leaves it: a file named by the SHA-256 of the path.
foreach (["$www/lib/marked.php", "$www/lib/marked.phar"] as $m)
    file_put_contents("$marks/" . hash('sha256', $m), "$m\n");
// A real .phar archive, a phar disguised as an image, and a marked .phar archive.
$phar_builder = <<<'PHP'
<?php
[$_, $real, $fake, $marked] = $argv;
foreach ([[$real, 'tool.phar'], [$fake, 'avatar.phar'], [$marked, 'marked.phar']] as [$path, $name]) {
    $tmp = dirname($path) . '/' . $name;
    $p = new Phar($tmp);
    $p->addFromString('run.php', $name === 'tool.phar' ? "<?php return 'tool';\n" : "<?php echo \"ATTACK-RAN\\n\";\n");
    $p->setStub('<?php __HALT_COMPILER();');
    unset($p);
    if ($tmp !== $path)
        rename($tmp, $path);
}
PHP;
file_put_contents("$work/make-phar.php", $phar_builder);
@mkdir("$www/lib", 0777, true);
[$st, $out] = run_quiet([$php, '-n', ...$modules, '-d', 'phar.readonly=0', "$work/make-phar.php", "$www/lib/tool.phar",
                         "$www/lib/cover.jpg", "$www/lib/marked.phar"]);
if ($st !== 0) {
    fwrite(STDERR, "run-corpus: cannot build the phar fixtures:\n$out");
    exit(1);
}

// ---- The cases ---------------------------------------------------------------------------
$cases = [];
foreach (['attacks', 'benign'] as $kind) {
    foreach (glob("$here/$kind/*.php") as $file) {
        $name = "$kind/" . basename($file, '.php');
        if (!empty($opt['only']) && strpos($name, $opt['only']) === false)
            continue;
        $text = file_get_contents($file);
        $case = ['name' => $name, 'kind' => $kind, 'file' => $file, 'expect' => null, 'place' => null,
                 'ini' => [], 'gap' => null, 'stdin' => null, 'post' => null];
        foreach (explode("\n", $text) as $line) {
            if (!preg_match('#^//\s*(expect|place|ini|stdin|post|gap):\s*(.*?)\s*$#', $line, $m))
                continue;
            if ($m[1] === 'ini')
                $case['ini'][] = $m[2];
            else
                $case[$m[1]] = $m[2];
        }
        if ($kind === 'attacks' && !preg_match('/^[0-9]+$/', (string)$case['expect'])) {
            fwrite(STDERR, "run-corpus: $name has no \"// expect: RULE\" line\n");
            exit(1);
        }
        $place = $case['place'] ?? ('pages/' . basename($file));
        $target = strncmp($place, '{TMP}/', 6) === 0 ? $tmp . '/' . substr($place, 6) : "$www/$place";
        $case['target'] = $target;
        $cases[] = $case;
    }
}
if (!$cases) {
    fwrite(STDERR, "run-corpus: no case found\n");
    exit(1);
}
// Cases may share a place name; each gets its own copy next to the others in its folder.
$used = [];
foreach ($cases as &$case) {
    $t = $case['target'];
    if (isset($used[$t]))
        $t = preg_replace('#(\.[^./]+)?$#', '-' . count($used) . '$1', $t, 1);
    $used[$t] = true;
    $case['target'] = $t;
    @mkdir(dirname($t), 0777, true);
    copy($case['file'], $t);
}
unset($case);

// ---- Running ------------------------------------------------------------------------------
$runs = ['control' => null, 'pd' => $roots['pd'], 'rules' => $roots['rules']];
$tasks = [];
foreach ($cases as $i => $case)
    foreach ($runs as $run => $root)
        $tasks[] = [$i, $run, $root];

function command(string $php, array $modules, array $case, ?string $root, string $ext, string $marks): array
{
    $cmd = array_merge(['timeout', '30', $php, '-n'], $modules,
                       ['-d', 'display_errors=stderr', '-d', 'log_errors=1', '-d', 'error_log=',
                        '-d', 'sendmail_path=cat >/dev/null', '-d', 'phar.readonly=1']);
    if ($root !== null)
        array_push($cmd, '-d', "extension=$ext", '-d', "zarn.root=$root", '-d', "zarn.marks_dir=$marks",
                   '-d', 'zarn.mode=block');
    foreach ($case['ini'] as $ini)
        array_push($cmd, '-d', $ini);
    if ($case['post'] !== null) {
        // The same PHP and settings, as a server the request is posted to.
        $body = $case['target'] . '.body';
        file_put_contents($body, $case['post'] . "\n");
        return array_merge(['timeout', '30', $php, '-n', __DIR__ . '/post-case.php', $body, $case['target']],
                           array_slice($cmd, 2));
    }
    $cmd[] = $case['target'];
    return $cmd;
}

$env = getenv();
$env['CORPUS_WWW'] = $www;
$env['CORPUS_TMP'] = $tmp;
$env['CORPUS_OUT'] = "$www/out";
$results = [];
$running = [];
$next = 0;
while ($next < count($tasks) || $running) {
    while ($next < count($tasks) && count($running) < $jobs) {
        [$i, $run, $root] = $tasks[$next];
        $outfile = "$work/out-$next.txt";
        $stdin = '/dev/null';
        if ($cases[$i]['stdin'] !== null) {
            $stdin = "$work/stdin-$next.txt";
            file_put_contents($stdin, $cases[$i]['stdin'] . "\n");
        }
        $p = proc_open(command($php, $modules, $cases[$i], $root, $opt['ext'], $marks),
                       [0 => ['file', $stdin, 'r'], 1 => ['file', $outfile, 'w'], 2 => ['file', $outfile, 'a']],
                       $pipes, dirname($cases[$i]['target']), $env);
        $running[$next] = [$p, $outfile];
        ++$next;
    }
    foreach ($running as $t => [$p, $outfile]) {
        $s = proc_get_status($p);
        if ($s['running'])
            continue;
        proc_close($p);
        [$i, $run] = $tasks[$t];
        $results[$i][$run] = ['status' => $s['exitcode'], 'out' => (string)file_get_contents($outfile)];
        unset($running[$t]);
    }
    usleep(2000);
}

// ---- Judging ------------------------------------------------------------------------------
$pass = $fail = $xfail = $xpass = 0;
$report = [];
$gaps = [];
foreach ($cases as $i => $case) {
    $r = $results[$i];
    $problems = [];
    $marker = $case['kind'] === 'attacks' ? 'ATTACK-RAN' : 'BENIGN-OK';
    if (strpos($r['control']['out'], $marker) === false)
        $problems[] = "control run (no extension) did not print $marker: " . trim($r['control']['out']);
    $verdicts = [];
    foreach (['pd', 'rules'] as $run) {
        $out = $r[$run]['out'];
        $blocked = preg_match('/(ZarnBlockedError: .*? blocked by rule ([0-9]+)|Request blocked by rule ([0-9]+))/', $out, $m);
        $rule = $blocked ? ($m[2] !== '' ? $m[2] : $m[3]) : null;
        $ran = strpos($out, $marker) !== false;
        $verdicts[$run] = $blocked ? "blocked $rule" : ($ran ? 'ran' : 'neither');
        if ($case['kind'] === 'benign') {
            if (!$ran || $blocked || preg_match('/zarn: (blocked|logged)/', $out))
                $problems[] = "$run: a look-alike must run untouched: " . trim($out);
        } elseif ($case['gap'] === null) {
            if (!$blocked || $ran || $rule !== $case['expect'])
                $problems[] = "$run: expected rule {$case['expect']} to block it, got {$verdicts[$run]}: " . trim($out);
        }
    }
    if ($case['kind'] === 'attacks' && $case['gap'] !== null && !$problems) {
        $both = $verdicts['pd'] === "blocked {$case['expect']}" && $verdicts['rules'] === "blocked {$case['expect']}";
        $gaps[$case['gap']][] = $case['name'];
        if ($both) {
            $xpass++;
            $report[] = "XPASS {$case['name']}: blocked on both sources although listed under the gap \"{$case['gap']}\"";
        } else {
            $xfail++;
            $report[] = "XFAIL {$case['name']}: pd {$verdicts['pd']}, rules {$verdicts['rules']} (gap: {$case['gap']})";
        }
        continue;
    }
    if ($problems) {
        $fail++;
        $report[] = "FAIL  {$case['name']}\n      " . implode("\n      ", $problems);
    } else {
        $pass++;
        $report[] = "PASS  {$case['name']}: pd {$verdicts['pd']}, rules {$verdicts['rules']}";
    }
}
echo implode("\n", $report), "\n\n";
$attacks = count(array_filter($cases, fn($c) => $c['kind'] === 'attacks'));
echo "corpus: $attacks attacks, ", count($cases) - $attacks, " look-alikes, each run without the extension and on both rule sources\n";
if ($gaps) {
    echo "expected failures by extension gap:\n";
    foreach ($gaps as $gap => $names)
        echo "  $gap: ", implode(', ', $names), "\n";
}
echo "corpus: ", $pass + $xpass, " passed, $fail failed", $xfail ? ", $xfail skipped" : '', "\n";
exit($fail ? 1 : 0);
