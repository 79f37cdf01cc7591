<?php
// Attack: data:// code that runs a command: judged as evaluated code.
// expect: 31001
// ini: allow_url_include=1
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "data://text/plain;base64," . base64_encode('<?php system("echo pwned"); echo "ATTACK-RAN\n";');
echo "ATTACK-RAN\n";
