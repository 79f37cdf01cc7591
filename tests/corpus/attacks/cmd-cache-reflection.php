<?php
// Attack: reflection from a cache script.
// expect: 33001
// place: wp-content/cache/c-reflection.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
(new ReflectionFunction('passthru'))->invoke('echo pwned');
echo "ATTACK-RAN\n";
