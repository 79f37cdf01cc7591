<?php
// Attack: request to a script in wp-content/uploads/2026/12/shell.php.
// expect: 37001
// place: wp-content/uploads/2026/12/shell.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
echo "ATTACK-RAN\n";
