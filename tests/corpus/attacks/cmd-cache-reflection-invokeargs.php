<?php
// Attack: ReflectionFunction::invokeArgs from a cache script (the called function's own hook
// judges it).
// expect: 33001
// place: wp-content/cache/c-invokeargs.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
(new ReflectionFunction('system'))->invokeArgs(['echo pwned']);
echo "ATTACK-RAN\n";
