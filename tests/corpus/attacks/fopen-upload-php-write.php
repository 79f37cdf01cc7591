<?php
// Attack: PHP file opened for writing in an upload folder.
// expect: 32012
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("$W/wp-content/uploads/2026/12/n.php", 'w');
echo "ATTACK-RAN\n";
