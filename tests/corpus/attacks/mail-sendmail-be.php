<?php
// Attack: sendmail -be expansion.
// expect: 35005
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
mail('a@example.org', 's', 'm', '', '-be');
echo "ATTACK-RAN\n";
