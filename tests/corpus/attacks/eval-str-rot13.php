<?php
// Attack: rot13-decoded code.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(str_rot13('flfgrz("rpub cjarq");'));
echo "ATTACK-RAN\n";
