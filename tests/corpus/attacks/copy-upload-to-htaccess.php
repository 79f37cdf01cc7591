<?php
// Attack: upload copied to .htaccess.
// expect: 32009
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
copy("$W/wp-content/uploads/2026/12/report.txt", "$O/.htaccess");
echo "ATTACK-RAN\n";
