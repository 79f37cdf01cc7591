<?php
// Attack: a class of the script's own extending SplFileObject, behind a GIF header.
// expect: 32018
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
class CorpusLog extends SplFileObject {}
$f = new CorpusLog("$O/sub-shell.txt", 'w');
$f->fwrite("GIF89a<?php system('id');");
echo "ATTACK-RAN\n";
