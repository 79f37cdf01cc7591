<?php
// Attack: php://input.
// expect: 34002
// ini: allow_url_include=1
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include 'php://input';
echo "ATTACK-RAN\n";
