<?php
// Attack: request to a script in data/media/wiki/x.php.
// expect: 37001
// place: data/media/wiki/x.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
echo "ATTACK-RAN\n";
