<?php
// Attack: sendmail -X log file.
// expect: 35005
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
mail('a@example.org', 's', 'm', '', '-X$W/out/log.php');
echo "ATTACK-RAN\n";
