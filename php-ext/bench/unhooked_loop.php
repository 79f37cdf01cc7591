<?php
// Calls the rule set does not hook: an internal function and a user function.
function add_one(int $x): int { return $x + 1; }
$n = 1000000;
$t = hrtime(true);
for ($i = 0; $i < $n; ++$i)
    $r = strrev('abcdef');
$internal = (hrtime(true) - $t) / $n;
$t = hrtime(true);
for ($i = 0; $i < $n; ++$i)
    $r = add_one($i);
$user = (hrtime(true) - $t) / $n;
printf("internal %.2f\nuser %.2f\n", $internal, $user);
