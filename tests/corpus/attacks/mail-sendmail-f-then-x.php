<?php
// Attack: -X after -f.
// expect: 35005
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
mail('a@example.org', 's', 'm', '', '-fme@example.org -X $W/out/l.php');
echo "ATTACK-RAN\n";
