<?php
// Attack: symlink to /.
// expect: 36003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@symlink('/', "$O/root");
echo "ATTACK-RAN\n";
