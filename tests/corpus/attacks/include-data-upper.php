<?php
// Attack: DATA:// in upper case.
// expect: 34002
// ini: allow_url_include=1
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include 'DATA://text/plain;base64,PD9waHAgZWNobyAxOyA/Pg==';
echo "ATTACK-RAN\n";
