<?php
// Attack: request to a script in images/a/ab/x.php.
// expect: 37001
// place: images/a/ab/x.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
echo "ATTACK-RAN\n";
