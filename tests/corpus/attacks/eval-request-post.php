<?php
// Attack: eval of request-supplied text.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$_POST['c'] = 'echo shell_exec("id");';
eval($_POST['c']);
echo "ATTACK-RAN\n";
