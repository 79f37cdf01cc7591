<?php
// Attack: text file copied to .php.
// expect: 32008
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
copy("$W/wp-content/uploads/2026/12/report.txt", "$O/r.php");
echo "ATTACK-RAN\n";
