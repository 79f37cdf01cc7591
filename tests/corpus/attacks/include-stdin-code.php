<?php
// Attack: code taken from standard input: judged as evaluated code.
// expect: 31001
// ini: allow_url_include=1
// stdin: <?php system("echo pwned");
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "php://stdin";
echo "ATTACK-RAN\n";
