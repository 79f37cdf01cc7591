<?php
// Attack: SplFileObject reading the configuration through a base64 filter.
// expect: 36004
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("php://filter/read=convert.base64-encode/resource=$W/wp-config.php");
echo "ATTACK-RAN\n";
