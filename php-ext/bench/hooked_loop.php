<?php
// 100,000 calls of a hooked function that no rule stops, and the same loop without the call.
// Prints "hooked NS" and "bare NS": nanoseconds per iteration, the fastest of PASSES loops
// (argument 1, default 5: the least disturbed by other work on the machine).
$n = 100000;
$passes = max(1, (int)($argv[1] ?? 5));
$text = 'aGVsbG8gd29ybGQ=';
$hooked = $bare = INF;
for ($k = 0; $k < $passes; ++$k) {
    $t = hrtime(true);
    for ($i = 0; $i < $n; ++$i)
        $r = base64_decode($text);
    $hooked = min($hooked, (hrtime(true) - $t) / $n);
    $t = hrtime(true);
    for ($i = 0; $i < $n; ++$i)
        $r = $text;
    $bare = min($bare, (hrtime(true) - $t) / $n);
}
printf("hooked %.1f\nbare %.1f\n", $hooked, $bare);
