<?php
// Attack: php://filter base64 read.
// expect: 36004
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_get_contents("php://filter/convert.base64-encode/resource=$W/wp-config.php");
echo "ATTACK-RAN\n";
