<?php
// Calls the rule set does not hook: an internal function and a user function. Nanoseconds
// per call, the fastest of five loops of 1,000,000.
function add_one(int $x): int { return $x + 1; }
$n = 1000000;
$internal = $user = INF;
for ($k = 0; $k < 5; ++$k) {
    $t = hrtime(true);
    for ($i = 0; $i < $n; ++$i)
        $r = strrev('abcdef');
    $internal = min($internal, (hrtime(true) - $t) / $n);
    $t = hrtime(true);
    for ($i = 0; $i < $n; ++$i)
        $r = add_one($i);
    $user = min($user, (hrtime(true) - $t) / $n);
}
printf("internal %.2f\nuser %.2f\n", $internal, $user);
