<?php
// Attack: php://filter rot13 through fopen.
// expect: 36004
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
fopen("php://filter/read=string.rot13/resource=$W/config.php", 'r');
echo "ATTACK-RAN\n";
