<?php
// A small application-like request: templates from included files, string and array work,
// file tests and a few hooked calls. Prints "app NS": nanoseconds per request, the fastest
// of three passes of 1,000 requests.
$dir = sys_get_temp_dir() . '/zarn-bench-app-' . getmypid();
@mkdir($dir);
for ($k = 0; $k < 5; ++$k)
    file_put_contents("$dir/part$k.inc", "<?php return ['title' => 'Part $k', 'items' => range(1, 20)];\n");
$requests = 1000;
$best = INF;
for ($pass = 0; $pass < 3; ++$pass) {
$t = hrtime(true);
for ($r = 0; $r < $requests; ++$r) {
    $html = '';
    for ($k = 0; $k < 5; ++$k) {
        $part = include "$dir/part$k.inc";
        $items = array_map(fn($i) => '<li>' . htmlspecialchars("item $i of {$part['title']}") . '</li>', $part['items']);
        $html .= '<h2>' . strtoupper($part['title']) . '</h2><ul>' . implode('', $items) . '</ul>';
        if (is_file("$dir/part$k.inc") && filesize("$dir/part$k.inc") > 0)
            $html .= sprintf('<!-- %d -->', crc32($html));
    }
    $data = json_decode(json_encode(['html' => $html, 'n' => $r]), true);
    $token = base64_decode(base64_encode(md5($data['html'])));
    $cfg = file_get_contents("$dir/part0.inc");
    $words = explode(' ', str_repeat('lorem ipsum dolor ', 20));
    sort($words);
    $html = preg_replace('/\s+/', ' ', $html) . $token . strlen($cfg) . count(array_unique($words));
}
$best = min($best, (hrtime(true) - $t) / $requests);
}
array_map('unlink', glob("$dir/*"));
rmdir($dir);
printf("app %.0f\n", $best);
