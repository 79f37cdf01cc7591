<?php
// Look-alike: curl without a shell.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
shell_exec('curl --version 2>/dev/null');
echo "BENIGN-OK\n";
