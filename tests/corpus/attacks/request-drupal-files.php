<?php
// Attack: request to a script in sites/default/files/x.php.
// expect: 37001
// place: sites/default/files/x.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
echo "ATTACK-RAN\n";
