<?php
// Attack: relative path, mixed case, x+ mode.
// expect: 32012
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
chdir($W);
$h = fopen('wp-content/uploads/n.pHp', 'x+');
echo "ATTACK-RAN\n";
