<?php
// Attack: code taken from the request body: judged as evaluated code.
// expect: 31001
// ini: allow_url_include=1
// post: <?php system("echo pwned");
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "php://input";
echo "ATTACK-RAN\n";
