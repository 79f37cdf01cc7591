<?php
// 100,000 calls of a hooked function that no rule stops, and the same loop without the call.
// Prints "hooked NS" and "bare NS": nanoseconds per iteration.
$n = 100000;
$text = 'aGVsbG8gd29ybGQ=';
$t = hrtime(true);
for ($i = 0; $i < $n; ++$i)
    $r = base64_decode($text);
$hooked = (hrtime(true) - $t) / $n;
$t = hrtime(true);
for ($i = 0; $i < $n; ++$i)
    $r = $text;
$bare = (hrtime(true) - $t) / $n;
printf("hooked %.1f\nbare %.1f\n", $hooked, $bare);
