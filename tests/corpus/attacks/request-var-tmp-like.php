<?php
// Attack: request to a script in app/temp/x.php.
// expect: 37001
// place: app/temp/x.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
echo "ATTACK-RAN\n";
